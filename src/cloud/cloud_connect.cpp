/*
 * Runs the companion's sign-in as a watched child process and passes its JSON lines to the front
 * end, one run at a time. The start command checks the address; its task then takes the RUNNING
 * slot, has the keys checked for damage, builds the arguments and lets `prepare` choose the
 * command, which `run_connect` starts and polls until it exits or is stopped. The slot guard lives
 * as long as the task, so the slot is freed on every return path. Cancelling and the app's exit
 * only raise a stop mark that the polling reads; neither touches the child itself.
 */
#include "cloud/cloud_connect.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "cloud/connect_limits.hpp"
#include "cloud/connect_run.hpp"
#include "cloud/managed.hpp"
#include "cloud/piped_child.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/instance.hpp"
#include "platform/computer_name.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::cloud_connect {

std::atomic<bool> RUNNING{false};

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::nanoseconds kTurnWait = 3s;
constexpr std::chrono::nanoseconds kTurnStep = 20ms;
constexpr std::chrono::nanoseconds kPoll = 50ms;
constexpr std::size_t kLineMax = 16384;
constexpr std::size_t kErrKeep = 8192;
std::atomic<std::int64_t> g_turn_wait{0};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
}  // namespace

namespace limits {
// Overrides in nanoseconds. They start at zero, which `of` reads as not set, so the caller's
// normal value holds until a positive count is stored.
std::atomic<std::int64_t> deadline{0}, quiet{0}, drain{0}, instance_key{0};
std::chrono::nanoseconds of(const std::atomic<std::int64_t>& set, std::chrono::nanoseconds normal) {
    const auto v = set.load();
    return v > 0 ? std::chrono::nanoseconds(v) : normal;
}
}  // namespace limits

// The mark goes up before the wait, because it is what makes the slot's holder wind up early. The
// slot is only watched here, not taken, and after 1 s the function returns even if it is still
// held.
void stop_on_exit() {
    STOPPED.exchange(std::numeric_limits<std::uint64_t>::max());
    const auto began = Clock::now();
    while (RUNNING.load() && Clock::now() - began < 1s) std::this_thread::sleep_for(kTurnStep);
}

bool take_turn(std::atomic<bool>& flag, std::chrono::nanoseconds wait) {
    const auto began = std::chrono::steady_clock::now();
    // `exchange` hands back the old value: false means this call set the flag, true means another
    // holder has it and nothing changed. The swap comes before the clock check, so even a zero
    // wait gets one try.
    while (flag.exchange(true)) {
        if (std::chrono::steady_clock::now() - began >= wait) return false;
        std::this_thread::sleep_for(kTurnStep);
    }
    return true;
}

Running::~Running() {
    // A moved-from guard has `m_held` false, so the temporary that `turn` moves into its optional
    // does not free the slot when it dies; only the last owner does.
    if (m_held) RUNNING.store(false);
}

std::optional<Running> turn() {
    const auto set = g_turn_wait.load();
    if (!take_turn(RUNNING, set > 0 ? std::chrono::nanoseconds(set) : kTurnWait)) return std::nullopt;
    return std::optional<Running>(Running(true));
}

process::Command connect_command(const std::filesystem::path& exe, const std::filesystem::path& folder,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
    process::Command command(exe.string(), args);
    // The caller's pairs go in first so that the fixed settings below win: a login shell that
    // exports NO_COLOR=0 still ends up with NO_COLOR=1.
    for (const auto& [name, value] : env) command.set_env(name, value);
    // The enrolment token is handed over on standard input by the runs that need it, never inherited.
    command.unset_env("COR_VEX_CLOUD_ENROLLMENT_TOKEN");
    command.set_env("NO_COLOR", "1");
    command.set_env("COR_VEX_LOG", "error");
    command.set_env(std::string(kLogFilterVar), "error");
    command.set_env("COR_VEX_NO_BROWSER", "1");
    command.cwd = folder;
    command.in = process::Stdio::null();
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    command.group = process::Group::NewGroup;
    return command;
}

std::filesystem::path run_dir() {
    if (auto home = platform::home_var_os(); home && home->is_absolute()) {
        std::error_code ec;
        if (std::filesystem::is_directory(*home, ec)) return *home;
    }
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
}

std::expected<std::optional<std::string>, std::string> sign_in_url(const std::optional<std::string>& url) {
    const auto reject = std::unexpected(std::string(kBadAddress));
    if (!url) return std::optional<std::string>{};
    std::string_view text = utf8::trim(*url);
    if (text.empty()) return std::optional<std::string>{};
    // Only one slash goes. A second one stays in the host or port, where the character checks
    // refuse it, as they do a path.
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.size() > 256) return reject;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return reject;
    const std::string_view scheme = text.substr(0, sep);
    const std::string_view rest = text.substr(sep + 3);
    const auto colon = rest.find(':');
    const std::string_view host = rest.substr(0, colon);
    std::optional<std::string_view> port;
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    bool host_ok = !host.empty() && host.front() != '-' && host.front() != '.' && host.back() != '-' &&
                   host.find("..") == std::string_view::npos;
    std::string lower;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        host_ok = host_ok && ok;
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    bool port_ok = true;
    if (port) {
        // Five digits at most keeps `value` at 99999 or below, so the sum cannot overflow. "70000"
        // passes here and fails the range check after the loop.
        port_ok = !port->empty() && port->size() <= 5;
        unsigned value = 0;
        for (char c : *port) {
            port_ok = port_ok && c >= '0' && c <= '9';
            if (port_ok) value = value * 10 + static_cast<unsigned>(c - '0');
        }
        port_ok = port_ok && value >= 1 && value <= 65535;
    }
    const bool scheme_ok = scheme == "https" || (scheme == "http" && (lower == "localhost" || lower == "127.0.0.1"));
    if (!host_ok || !port_ok || !scheme_ok) return reject;
    std::string normal = std::string(scheme) + "://" + lower;
    if (port) normal += ":" + std::string(*port);
    if (!managed::is_origin(normal)) return reject;
    return std::optional<std::string>(std::move(normal));
}

std::vector<std::string> sign_in_args(const std::optional<std::string>& label, const std::optional<std::string>& url) {
    std::vector<std::string> args = {"cloud", "connect", "--json", "--no-browser"};
    if (url) {
        args.emplace_back("--url");
        args.push_back(*url);
    }
    if (label) {
        if (auto clean = computer_name::clean_label(*label)) {
            args.emplace_back("--label");
            args.push_back(std::move(*clean));
        }
    }
    return args;
}

std::optional<std::string> event_line(std::string_view bytes) {
    // The cut comes before the decoding, so a JSON object longer than 16384 bytes loses its end,
    // fails to parse and counts as no event.
    const std::string decoded = utf8::lossy(bytes.substr(0, kLineMax));
    const std::string_view trimmed = utf8::trim(decoded);
    if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
    if (!parse_json(trimmed)) return std::nullopt;
    return std::string(trimmed);
}

// ---------------------------------------------------------------------------
// The sign-in run

ConnectEnd ConnectEnd::problem_of(std::string text) {
    ConnectEnd end;
    end.problem = std::move(text);
    return end;
}

Json ConnectEnd::to_json() const {
    Json out = Json::object();
    out["status"] = status ? Json(*status) : Json(nullptr);
    out["events"] = events;
    out["stderr"] = err;
    out["problem"] = problem ? Json(*problem) : Json(nullptr);
    return out;
}

bool says_no_cloud(const ConnectEnd& end) {
    if (end.events != 0 || end.problem || !end.status || *end.status == 0) return false;
    std::string lower = end.err;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("unknown command") != std::string::npos;
}

namespace {

// Splits standard output into lines as they complete, keeping at most
// `kLineMax` bytes of each (the rest up to its line feed is dropped).
class LineSplitter {
public:
    // `m_line` carries an unfinished line from one call to the next. The callback gets a reference
    // to it that is cleared right afterwards, so it must copy what it keeps.
    template <class OnLine>
    void feed(std::string_view bytes, OnLine&& on_line) {
        while (!bytes.empty()) {
            const auto lf = bytes.find('\n');
            const std::string_view part = bytes.substr(0, lf);
            if (m_line.size() < kLineMax) m_line.append(part.substr(0, kLineMax - m_line.size()));
            if (lf == std::string_view::npos) return;
            on_line(m_line);
            m_line.clear();
            bytes.remove_prefix(lf + 1);
        }
    }
    template <class OnLine>
    void finish(OnLine&& on_line) {
        // The last line may come without a line feed; without this step a final event would be
        // lost.
        if (!m_line.empty()) on_line(m_line);
        m_line.clear();
    }

private:
    std::string m_line;
};

}  // namespace

// Works in two phases: poll the child until it exits or is stopped, then take what is left in its
// pipes, so late lines still count.
ConnectEnd run_connect(process::Command command, const std::optional<std::string>& input,
                       std::chrono::nanoseconds deadline, std::chrono::nanoseconds quiet, std::uint64_t run,
                       const EventContext& context) {
    const auto began = Clock::now();
    auto started = cloud::PipedChild::start(
        std::move(command), input ? std::optional<std::string_view>(*input) : std::nullopt);
    if (!started) return ConnectEnd::problem_of("cor-vex did not start: " + started.error().message);
    cloud::PipedChild child = std::move(*started);

    ConnectEnd end;
    bool plain_text = false;
    std::string err;
    LineSplitter lines;
    auto on_line = [&](const std::string& line) {
        if (auto json = event_line(line)) {
            ++end.events;
            // The keys are told before the front end is, so the bindings have already been handed
            // over for marking when it hears "connected". The result of the emit is ignored: the
            // line counts as an event either way.
            keep_keys_said(*json, context.bindings, context.keys);
            (void)command::with_live_host(context.host, [&](command::Host& h) { h.emit(context.event, Json(*json)); });
            return;
        }
        std::string_view t = line;
        while (!t.empty() && is_ascii_space(t.front())) t.remove_prefix(1);
        while (!t.empty() && is_ascii_space(t.back())) t.remove_suffix(1);
        if (!t.empty()) plain_text = true;
    };
    auto take = [&](const cloud::PipedChild::Piece& piece) {
        if (piece.stream == cloud::PipedChild::Piece::Stream::Out) {
            if (piece.end) lines.finish(on_line);
            else lines.feed(piece.bytes, on_line);
        } else if (!piece.end) {
            // The inner `min` keeps the subtraction from wrapping below zero. With 8000 bytes held
            // and 500 arriving, `room` is 192 and the other 308 are dropped.
            const std::size_t room = kErrKeep - std::min(kErrKeep, err.size());
            err.append(piece.bytes, 0, std::min(room, piece.bytes.size()));
        }
    };
    auto stop_with = [&](std::string_view code) {
        off_main::stop(child.child());
        end.problem = std::string(code);
    };

    bool running = true;
    Clock::time_point ended{};
    while (running) {
        if (auto piece = child.next(kPoll)) take(*piece);
        const auto now = Clock::now();
        // The order decides the outcome when several conditions hold at once: a stop mark wins
        // over the deadline, the deadline over the quiet limit, and only then is the exit looked
        // at.
        if (is_stopped(run)) {
            stop_with(kCancelled);
        } else if (now - began > deadline) {
            stop_with("deadline");
        } else if (end.events == 0 && now - began > quiet) {
            // Reached only while no event has come; after the first one the quiet limit no longer
            // applies. With the usual 40 s, a child that printed plain text ends as "outdated" and
            // a silent one as "no_answer".
            stop_with(plain_text ? "outdated" : "no_answer");
        } else {
            auto polled = child.child().try_wait();
            if (!polled) {
                off_main::stop(child.child());
                end.problem = polled.error().message;
            } else if (*polled) {
                // A child killed by a signal leaves both `status` and `problem` empty.
                if ((*polled)->signal == 0) end.status = (*polled)->code;
            } else {
                continue;
            }
        }
        running = false;
        ended = Clock::now();
    }
    const auto drain = limits::of(limits::drain, 2s);
    // Output written just before the exit can still be in the pipes, and a descendant of the child
    // may hold them open; the drain limit keeps the latter from blocking the return.
    while (child.open_streams() > 0) {
        const auto now = Clock::now();
        if (now - ended > drain) break;
        if (auto piece = child.next(std::min<std::chrono::nanoseconds>(kPoll, drain - (now - ended)))) take(*piece);
    }
    end.err = std::string(utf8::trim(utf8::lossy(err)));
    // Must follow the drain and the line above, since it reads the final event count and the
    // trimmed standard error.
    if (says_no_cloud(end)) end.problem = "outdated";
    return end;
}

std::expected<ConnectEnd, std::string> connect(const std::optional<std::string>& url, std::uint64_t run,
                                               command::Host* host, const KeyBinders& keys) {
    auto held = turn();
    if (!held) return std::unexpected(std::string(kAlreadyRunning));
    // `turn` may have waited up to 3 s, long enough for a cancel to arrive.
    if (is_stopped(run)) return ConnectEnd::problem_of(std::string(kCancelled));
    auto exe = instance::binary();
    if (!exe) return ConnectEnd::problem_of("not_installed");
    const auto folder = run_dir();
    reset_damaged_keys(keys);
    (void)managed::enroll_provisioned(folder, std::nullopt, run, keys);
    // The result of the enrolment above is ignored, so a stop raised during it is caught here,
    // before the login environment is read and the sign-in prepared.
    if (is_stopped(run)) return ConnectEnd::problem_of(std::string(kCancelled));
    Env env;
    std::optional<std::map<std::string, std::string>> env_map;
    if (auto login = shellenv::login_env()) {
        env.assign(login->begin(), login->end());
        env_map = *login;
    }
    auto args = sign_in_args(computer_name::device_label(), url);
    for (auto& extra : runtime_consent_args_of(*exe, env_map)) args.push_back(std::move(extra));
    auto prepared = prepare(*exe, folder, args, env, run, keys);
    // Refusal codes travel in `problem`, as an ordinary outcome; only a slot that stayed held is
    // returned as an error.
    if (!prepared) return ConnectEnd::problem_of(prepared.error());
    EventContext context{
        .bindings = std::move(prepared->bindings), .host = host, .event = "cloud-signin-line", .keys = keys};
    return run_connect(std::move(prepared->command), prepared->input, limits::of(limits::deadline, 1200s),
                       limits::of(limits::quiet, 40s), run, context);
}

void register_commands(command::Registry& registry, KeyBinders keys) {
    registry.add("cloud_connect_start", [keys = std::move(keys)](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudConnectStart::read(call));
        // Checked before the task is made, so a bad address fails at once without touching the
        // slot.
        auto address = sign_in_url(a.url);
        if (!address) return fail(address.error());
        command::Host* host = call.host();
        return command::frame::value_or_error([address = *address, run = a.run, host, keys]() -> Result<Json> {
            auto end = connect(address, run, host, keys);
            if (!end) return fail(end.error());
            return end->to_json();
        });
    });

    registry.add("cloud_connect_cancel", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudConnectCancel::read(call));
        // Only raises the mark. The reply does not wait for the child, which the polling loop
        // stops when it next looks.
        raise_stop(a.run);
        return Json(nullptr);
    });
}

namespace testing {
void set_turn_wait(std::chrono::nanoseconds wait) { g_turn_wait = wait.count(); }
void set_limits(std::chrono::nanoseconds deadline, std::chrono::nanoseconds quiet, std::chrono::nanoseconds drain,
                std::chrono::nanoseconds instance_key) {
    limits::deadline = deadline.count();
    limits::quiet = quiet.count();
    limits::drain = drain.count();
    limits::instance_key = instance_key.count();
}
}  // namespace testing

}  // namespace corvex::cloud_connect
