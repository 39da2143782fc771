/*
 * Turns failures into JSON crash reports and delivers them, with the consent in the settings file
 * checked on each route. A fatal error leaves its report in the pending file: on_terminate builds
 * it through record_panic, while on_fatal_signal only completes a record that
 * prepare_signal_record laid out earlier. send_pending and report both end in send_with, which
 * applies consent, endpoint and attempt limit before post runs curl. The folder, version and curl
 * program are shared under one mutex, the flags and counter are atomics. init has to come before
 * install_panic_hook, because without a folder no signal record is armed.
 */
#include "gateway/support.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/json_parse.hpp"
#include "base/secure_random.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utc.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "gateway/scrub.hpp"
#include "platform/off_main.hpp"

namespace corvex::support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Settings of the build: where reports go by default, how that destination
// is named to the person, and the support address.
constexpr std::string_view kBuiltInAddress = "support@corvex.dev";
constexpr std::string_view kDefaultEndpoint = "https://crash.corvex.dev/api/v1/crash-reports";
constexpr std::string_view kDefaultLabel = "Corvex crash reports (crash.corvex.dev)";

constexpr std::uint32_t kMaxAttempts = 5;
// curl ends itself after 10 s (--max-time); ours is only a backstop.
constexpr auto kCurlLimit = 12s;
// A pending report is a few kilobytes; anything far larger is not ours.
constexpr std::size_t kPendingLimit = 256 * 1024;

constexpr const char* kConfigName = "crash-reports.json";
constexpr const char* kPendingName = "crash-pending.json";

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Guards g_data_dir, g_version and g_curl. It is not recursive, so users copy the value out in a
// short scope and release it before calling anything that may lock it again, as
// prepare_signal_record does through data_dir.
std::mutex g_mutex;
std::optional<fs::path> g_data_dir;
std::string g_version;
std::string g_curl = "curl";
// Counts calls that reached the limit check in send_with, not delivered reports: an attempt that
// curl could not complete counts too.
std::atomic<std::uint32_t> g_sent{0};
std::atomic<bool> g_installed{false};
// Set by the first fatal error; a second one (abort after terminate) writes nothing.
std::atomic<bool> g_in_panic{false};
// Written once, by the first install_panic_hook; on_terminate hands over to it after recording.
std::terminate_handler g_old_terminate = nullptr;

std::optional<fs::path> data_dir() {
    std::lock_guard lock(g_mutex);
    return g_data_dir;
}

std::string now_text() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives a negative count, which would become a huge number in the
    // unsigned cast, so it is raised to 0 first.
    return utc::rfc3339(static_cast<std::uint64_t>(std::max<std::int64_t>(0, secs.count())), 0);
}

std::string trim_copy(std::string_view s) { return std::string(utf8::trim(s)); }

bool has_space(std::string_view s) {
    std::size_t pos = 0;
    while (auto c = utf8::next(s, pos))
        if (utf8::is_space(*c)) return true;
    return false;
}

std::string config_text(const CrashConfig& c) {
    Json doc = Json::object();
    doc["enabled"] = c.enabled;
    // An unset field is left out instead of written as null; read_config takes both as unset.
    if (c.endpoint) doc["endpoint"] = *c.endpoint;
    if (c.decided_at) doc["decided_at"] = *c.decided_at;
    doc["consent"] = c.consent;
    return doc.dump(2);
}

CrashConfig effective_config() {
    auto dir = data_dir();
    // Without a folder the default config stands in, and its sends() is false, so callers need no
    // separate check for consent.
    if (!dir) return {};
    return read_config(*dir / kConfigName);
}

// A loopback http endpoint: "http://" + 127.0.0.1 or localhost, an optional
// port of digits, then the end or a path. Anything after the host that is not
// a port or a path (user information, another host) is refused.
bool loopback_http(std::string_view c) {
    if (!c.starts_with("http://")) return false;
    std::string_view rest = c.substr(7);
    if (rest.starts_with("127.0.0.1")) rest.remove_prefix(9);
    else if (rest.starts_with("localhost")) rest.remove_prefix(9);
    else return false;
    if (rest.empty()) return false;
    if (rest.front() == ':') {
        rest.remove_prefix(1);
        // Counts up to six digits although five are the most allowed, so that a longer port is
        // noticed. ":8080/x" gives n = 4 and leaves "/x", which passes; ":123456" gives n = 6 and
        // is refused.
        std::size_t n = 0;
        while (n < rest.size() && n < 6 && rest[n] >= '0' && rest[n] <= '9') ++n;
        if (n == 0 || n > 5) return false;
        rest.remove_prefix(n);
        return rest.empty() || rest.front() == '/';
    }
    return rest.front() == '/';
}

// --- The fatal-signal record, prepared while the app is healthy. ---

struct Prepared {
    // Fixed arrays of NUL-terminated text, so the signal handler can open, write and rename
    // without allocating or touching a std::string.
    char path[4096];
    char tmp[4096];
    char head[512];     // up to and including `"at":"`
    char middle[1024];  // from the end of `at` up to and including `"message":"`
    char tail[64];      // after the message
};
// Two slots, so that a new record is built in the one not in use while g_armed still points at the
// earlier one. g_armed holds the index the handler reads, or -1 when it is to write nothing.
Prepared g_prepared[2];
std::atomic<int> g_armed{-1};

// Only write(2) underneath, so a fatal-signal handler may call it.
void put(int fd, const char* s) noexcept { (void)fd_io::write_all(fd, std::string_view(s, std::strlen(s))); }

const char* signal_name(int sig) noexcept {
    switch (sig) {
    case SIGSEGV: return "fatal signal SIGSEGV";
    case SIGBUS: return "fatal signal SIGBUS";
    case SIGFPE: return "fatal signal SIGFPE";
    case SIGILL: return "fatal signal SIGILL";
    case SIGABRT: return "fatal signal SIGABRT";
    default: return "fatal signal";
    }
}

// Joins the prepared pieces around the two values known only now, the time and the signal name.
// The text goes to a temporary name and is renamed at the end, which replaces an earlier pending
// report in one step. O_NOFOLLOW makes the open fail when the temporary name is a symbolic link.
void write_prepared(const Prepared& p, int sig) noexcept {
    int fd = ::open(p.tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    char at[40];
    utc::rfc3339(at, ts.tv_sec > 0 ? static_cast<std::uint64_t>(ts.tv_sec) : 0, 0);
    put(fd, p.head);
    put(fd, at);
    put(fd, p.middle);
    put(fd, signal_name(sig));
    put(fd, p.tail);
    ::close(fd);
    ::rename(p.tmp, p.path);
}

// A signal added here also needs a case in signal_name, or its report says just "fatal signal".
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void on_fatal_signal(int sig) {
    const int saved = errno;
    // The flag is shared with on_terminate. When terminate ends in abort, SIGABRT arrives here
    // with the flag already set, so the fuller report with exception text and stack is not
    // overwritten by a bare signal record.
    if (!g_in_panic.exchange(true)) {
        const int slot = g_armed.load();
        if (slot >= 0) write_prepared(g_prepared[slot], sig);
    }
    struct sigaction dfl {};
    // The default action has to be back before the raise below; otherwise the signal would enter
    // this handler again instead of ending the process.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    errno = saved;
    // Blocked while this handler runs, so it ends the process as soon as the
    // handler returns, by the same signal.
    ::raise(sig);
}

bool copy_into(char* out, std::size_t size, std::string_view s) {
    // The terminating NUL needs a byte of its own: an array of 4096 takes at most 4095 characters.
    // Text that is too long is refused, never cut.
    if (s.size() + 1 > size) return false;
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return true;
}

// Prepares (or clears) the record the fatal-signal handler writes, from the
// current consent. Called at install and after every decision.
void prepare_signal_record() {
    // set_enabled calls this whether or not the handlers exist; without them there is nobody to
    // read a record.
    if (!g_installed.load()) return;
    auto dir = data_dir();
    if (!dir || !effective_config().sends()) {
        g_armed.store(-1);
        return;
    }
    std::string version;
    {
        std::lock_guard lock(g_mutex);
        version = g_version;
    }
    // Builds an ordinary report with "AT" and an empty message as place marks, then finds them in
    // the dumped text. The id and version are therefore fixed now, and only the time and message
    // are filled in at the crash.
    const Json doc = build_report(CrashIn{.kind = "panic", .message = "", .stack = ""}, version, "AT", new_id());
    const std::string text = doc.dump();
    const std::size_t at = text.find("\"at\":\"AT\"");
    const std::size_t msg = text.find("\"message\":\"\"");
    if (at == std::string::npos || msg == std::string::npos) return;
    const int slot = g_armed.load() == 0 ? 1 : 0;
    Prepared& p = g_prepared[slot];
    const fs::path path = *dir / kPendingName;
    // In the same folder as the pending file, because rename(2) cannot move a file across file
    // systems.
    const fs::path tmp = *dir / ".crash-pending.json.signal";
    // The offsets cut right at the quotes. `"at":"` has 6 characters, so head ends with the
    // opening quote of the time; "AT" takes 2 more, so middle starts at +8 with the closing quote.
    // `"message":"` has 11, so middle ends with the opening quote of the message and tail starts
    // with its closing one. Renaming either key means changing these numbers.
    const bool fits = copy_into(p.path, sizeof p.path, path.native()) && copy_into(p.tmp, sizeof p.tmp, tmp.native()) &&
                      copy_into(p.head, sizeof p.head, std::string_view(text).substr(0, at + 6)) &&
                      copy_into(p.middle, sizeof p.middle,
                                std::string_view(text).substr(at + 8, msg + 11 - (at + 8))) &&
                      copy_into(p.tail, sizeof p.tail, std::string_view(text).substr(msg + 11));
    // Published last, once all the arrays are filled. If one piece did not fit, the handler is
    // disarmed, since a record with a missing piece would not be valid JSON.
    g_armed.store(fits ? slot : -1);
}

// The frames of the current thread, as the C library names them.
std::string backtrace_text() {
    // At most 32 frames are taken; build_report later keeps the first 20 lines that are not blank.
    void* frames[32];
    const int n = ::backtrace(frames, 32);
    char** names = ::backtrace_symbols(frames, n);
    if (!names) return {};
    std::string out;
    for (int k = 0; k < n; ++k) {
        out += names[k];
        out += '\n';
    }
    std::free(names);  // NOLINT: allocated by backtrace_symbols
    return out;
}

[[noreturn]] void on_terminate() {
    // Only the first fatal error records. Setting the flag before any work also covers a crash
    // during the recording itself: its signal then finds the flag set and writes nothing.
    if (!g_in_panic.exchange(true)) {
        std::string message = "terminate called without an active exception";
        if (auto e = std::current_exception()) {
            try {
                // Rethrowing is the way to reach the text of an exception whose type is unknown
                // here; both catch clauses keep it from leaving the handler.
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                message = x.what();
            } catch (...) {
                message = "an exception of unknown type";
            }
        }
        record_panic(message, backtrace_text());
    }
    if (g_old_terminate) g_old_terminate();
    // Reached when there was no earlier handler or it returned; a terminate handler must not
    // return.
    std::abort();
}

std::optional<std::string> read_pending(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting forever if a FIFO stands under this name. The type is
    // then checked on the open descriptor, so the file checked is the file read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto text = state_file::read_all(fd.get(), kPendingLimit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Runs curl with the body on its standard input.
Outcome post(const std::string& url, const std::string& body) {
    // Copied out so that the lock is not held while curl runs, which can take seconds and would
    // block every caller of data_dir.
    std::string program;
    {
        std::lock_guard lock(g_mutex);
        program = g_curl;
    }
    // With the response body sent to /dev/null and -w printing the status, standard output holds
    // nothing but the HTTP code. "@-" makes curl read the body from standard input, which keeps
    // the report out of the process list, and --data-binary sends it unchanged.
    process::Command cmd(program, {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-X", "POST",
                                   "-H", "Content-Type: application/json", "--data-binary", "@-", url});
    auto out = off_main::output_within(std::move(cmd), kCurlLimit, {.input = body});
    if (!out) {
        const std::string& why = out.error().message;
        // Recognised by the wording of the error; a change to that wording would only add the
        // "curl: " prefix here.
        if (why.starts_with("timed out")) return Outcome::failure(why);
        return Outcome::failure("curl: " + why);
    }
    const std::string code = trim_copy(utf8::lossy(out->out));
    // Only a 2xx code counts as sent. curl is not told to follow redirects, so a 302 ends as "the
    // ingest answered 302".
    if (!code.empty() && code.front() == '2') return Outcome::of("sent");
    return Outcome::failure("the ingest answered " + code);
}

}  // namespace

std::expected<CrashIn, std::string> CrashIn::from_json(const Json& v) {
    if (!v.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct CrashIn", command::describe_json_value(v)));
    CrashIn in;
    // One loop reads the three fields, each row giving the key, where its value goes and whether
    // it must exist. Rows are checked in this order and the first problem is the one reported. The
    // value of kind is not checked here, as build_report maps unknown ones.
    for (auto [key, out, required] : {std::tuple{"kind", &in.kind, true}, std::tuple{"message", &in.message, false},
                                      std::tuple{"stack", &in.stack, false}}) {
        auto it = v.find(key);
        if (it == v.end()) {
            if (required) return std::unexpected(fmt::format("missing field `{}`", key));
            continue;
        }
        if (!it->is_string())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string", command::describe_json_value(*it)));
        *out = it->get<std::string>();
    }
    return in;
}

// The reason may quote an error or exception text with paths or URLs in it, so it is scrubbed and
// held to 300 characters like a report message.
Outcome Outcome::failure(std::string_view reason) { return {std::string(), scrub(reason, 300)}; }

Json to_json(const Outcome& o) {
    if (o.failed) {
        Json j = Json::object();
        j["failed"] = *o.failed;
        return j;
    }
    return Json(o.word);
}

Json to_json(const CrashStatus& s) {
    Json j = Json::object();
    // Unset values become null, so the keys are present in every status.
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    j["enabled"] = s.enabled;
    j["endpoint"] = opt(s.endpoint);
    j["destination"] = opt(s.destination);
    j["reconfirm"] = s.reconfirm;
    j["release_build"] = true;
    j["decided_at"] = opt(s.decided_at);
    j["sent"] = s.sent;
    j["support"] = s.support;
    return j;
}

void init(const fs::path& dir) {
    std::lock_guard lock(g_mutex);
    if (!g_data_dir) g_data_dir = dir;
}

void install_panic_hook(std::string version) {
    {
        std::lock_guard lock(g_mutex);
        g_version = std::move(version);
    }
    // A repeated call only takes over the new version and rebuilds the record. Running
    // set_terminate again would return on_terminate itself as the old handler, which would then
    // call itself without end.
    if (g_installed.exchange(true)) {
        prepare_signal_record();
        return;
    }
    g_old_terminate = std::set_terminate(on_terminate);
    // A stack of its own, so that a stack overflow on this thread is recorded too.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);
    for (int sig : kFatalSignals) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        // SA_ONSTACK moves the handler to the stack set above; after a stack overflow there is no
        // room left on the normal one. SA_NODEFER stays unset, because on_fatal_signal relies on
        // its own signal being blocked until it returns.
        sa.sa_flags = SA_ONSTACK;
        ::sigaction(sig, &sa, nullptr);
    }
    // Must follow the setting of g_installed, or it would return at once. A signal that arrives
    // before this finishes finds g_armed at -1 and ends the process without a record.
    prepare_signal_record();
}

void record_panic(std::string_view message, std::string_view where) noexcept {
    // A failure while recording (terminate inside it, say) records nothing more.
    thread_local bool recording = false;
    if (recording) return;
    recording = true;
    // Clears the mark on every way out, the early returns included, so a later call on this thread
    // can record again.
    struct Done {
        ~Done() { recording = false; }
    } done;
    try {
        if (!g_installed.load()) return;
        auto dir = data_dir();
        if (!dir || !effective_config().sends()) return;
        std::string version;
        {
            std::lock_guard lock(g_mutex);
            version = g_version;
        }
        const Json doc = build_report(CrashIn{.kind = "panic", .message = std::string(message), .stack = std::string(where)},
                                      version, now_text(), new_id());
        (void)state_file::write_atomic(*dir / kPendingName, doc.dump());
    } catch (...) {
        // Recording a crash must never raise one.
    }
}

void send_pending() {
    auto dir = data_dir();
    if (!dir) return;
    const fs::path path = *dir / kPendingName;
    auto text = read_pending(path);
    if (!text) return;
    auto doc = parse_json(*text);
    if (!doc) return;
    std::error_code ec;
    fs::remove(path, ec);  // tried once, whatever happens next
    // Consent is read now, not taken from the time of the crash. The file is already gone at this
    // point, so a report that finds consent withdrawn is dropped.
    const CrashConfig settings = read_config(*dir / kConfigName);
    Json report = std::move(*doc);
    // The text comes from disk, so message and frames pass through the same limits as in
    // build_report, 300 and 200 characters. The other fields are sent as read.
    if (report.is_object()) {
        if (auto it = report.find("message"); it != report.end() && it->is_string())
            *it = scrub(it->get<std::string>(), 300);
        if (auto it = report.find("frames"); it != report.end() && it->is_array())
            for (auto& frame : *it)
                if (frame.is_string()) frame = scrub(frame.get<std::string>(), 200);
    }
    (void)send_with(settings, env("CORVEX_CRASH_REPORT_ENDPOINT"), report);
}

CrashConfig read_config(const fs::path& path) {
    auto loaded = state_file::read_json(path, {.max_bytes = 64 * 1024});
    if (!loaded || loaded->state != state_file::ReadState::Loaded || !loaded->doc || !loaded->doc->is_object())
        return {};
    const Json& d = *loaded->doc;
    CrashConfig c;
    auto it = d.find("enabled");
    if (it != d.end()) {
        // One field of the wrong type discards the whole file, not just that field. The defaults
        // have sends() false, so a damaged file results in nothing being sent.
        if (!it->is_boolean()) return {};
        c.enabled = it->get<bool>();
    }
    for (auto [key, field] : {std::pair{"endpoint", &c.endpoint}, std::pair{"decided_at", &c.decided_at}}) {
        auto f = d.find(key);
        if (f == d.end() || f->is_null()) continue;
        if (!f->is_string()) return {};
        *field = f->get<std::string>();
    }
    if (auto f = d.find("consent"); f != d.end()) {
        // The range is checked before the cast: 4294967296 would otherwise wrap to 0. Negative and
        // fractional numbers are refused as well. A missing consent stays 0, which is below
        // kConsentVersion.
        if (!f->is_number_unsigned() || f->get<std::uint64_t>() > UINT32_MAX) return {};
        c.consent = static_cast<std::uint32_t>(f->get<std::uint64_t>());
    }
    return c;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view s(v);
    if (!utf8::valid(s) || utf8::trim(s).empty()) return std::nullopt;
    return std::string(s);
}

std::optional<std::string> endpoint(const std::optional<std::string>& stored,
                                    const std::optional<std::string>& from_env) {
    std::string candidate;
    if (from_env && !utf8::trim(*from_env).empty()) candidate = *from_env;
    else if (stored && !utf8::trim(*stored).empty()) candidate = *stored;
    else candidate = std::string(kDefaultEndpoint);
    candidate = trim_copy(candidate);
    if (candidate.size() > 8 && candidate.starts_with("https://") && !has_space(candidate)) return candidate;
    if (candidate.size() >= 17 && !has_space(candidate) && loopback_http(candidate)) return candidate;
    return std::nullopt;
}

std::string new_id() {
    unsigned char bytes[16] = {};
    if (!secure_random::fill(bytes)) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        // The nanoseconds as a 128-bit little-endian number; the high half is zero.
        auto v = static_cast<std::uint64_t>(ns > 0 ? ns : 0);
        // Used only when random bytes are not available. Lowest byte first, eight shifts empty the
        // 64-bit value, so bytes 8 to 15 are zero and the id ends in sixteen "0" digits. Such ids
        // are distinct only as far as the clock readings are.
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(v & 0xff);
            v >>= 8;
        }
    }
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

Json build_report(const CrashIn& input, std::string_view version, std::string_view at, std::string_view id) {
    const std::string kind =
        input.kind == "rejection" || input.kind == "error" || input.kind == "panic" ? input.kind : "error";
    Json frames = Json::array();
    std::string_view stack = input.stack;
    // Counts kept frames, not lines, so blank lines use up no place: "a\r\n\n b" gives the two
    // frames "a" and "b". A last line without a newline is taken whole, as substr with npos runs
    // to the end.
    while (!stack.empty() && frames.size() < 20) {
        const std::size_t nl = stack.find('\n');
        std::string_view line = stack.substr(0, nl);
        stack = nl == std::string_view::npos ? std::string_view() : stack.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        if (!line.empty()) frames.push_back(scrub(line, 200));
    }
    Json doc = Json::object();
    doc["contract"] = "cloud-crash-report/1";
    doc["id"] = id;
    doc["at"] = at;
    doc["app"] = "corvex-cloud";
    doc["version"] = scrub(version, 32);
    doc["os"] = "linux";
    doc["arch"] = kArch;
    doc["kind"] = kind;
    doc["message"] = scrub(input.message, 300);
    doc["frames"] = std::move(frames);
    return doc;
}

Outcome send_with(const CrashConfig& settings, const std::optional<std::string>& from_env, const Json& document) {
    // Checked here as well as in report, because send_pending comes this way without a check of
    // its own. Both this and the endpoint test stand before the counter, so "off" and
    // "no_endpoint" use up no attempt.
    if (!settings.sends()) return Outcome::of("off");
    auto url = endpoint(settings.endpoint, from_env);
    if (!url) return Outcome::of("no_endpoint");
    // fetch_add returns the count before the call: the first five calls see 0 to 4 and go on, the
    // sixth sees 5 and gets "limit". Adding and reading in one step keeps parallel callers from
    // sharing the last place.
    if (g_sent.fetch_add(1) >= kMaxAttempts) return Outcome::of("limit");
    return post(*url, document.dump());
}

Outcome report(const CrashIn& input, std::string_view version) {
    auto dir = data_dir();
    if (!dir) return Outcome::of("off");
    const CrashConfig settings = read_config(*dir / kConfigName);
    if (!settings.sends()) return Outcome::of("off");
    const Json doc = build_report(input, version, now_text(), new_id());
    return send_with(settings, env("CORVEX_CRASH_REPORT_ENDPOINT"), doc);
}

Result<CrashStatus> set_enabled(bool enabled) {
    auto dir = data_dir();
    if (!dir) return fail("The app's data folder is not ready yet.");
    // Read first so that a stored endpoint survives the rewrite. An invalid file reads as the
    // defaults, so its endpoint is not carried over.
    CrashConfig c = read_config(*dir / kConfigName);
    c.enabled = enabled;
    c.decided_at = now_text();
    c.consent = kConsentVersion;
    // Stored before anything else changes: if the write fails, the waiting report and the signal
    // record stay as they were under the old decision.
    if (auto w = state_file::write_atomic(*dir / kConfigName, config_text(c)); !w)
        return fail(w.error().detail.empty() ? w.error().message : w.error().detail);
    // Withdrawing consent also deletes a report still waiting; otherwise it could go out after a
    // later change back to yes.
    if (!enabled) {
        std::error_code ec;
        fs::remove(*dir / kPendingName, ec);
    }
    // Has to come after the write, since it reads the consent back from the file.
    prepare_signal_record();
    return status();
}

CrashStatus status() {
    const CrashConfig c = effective_config();
    CrashStatus s;
    // Reports whether sending really happens, not the stored flag. A file with enabled true and
    // consent 1 gives enabled false and reconfirm true, so the person can be asked again.
    s.enabled = c.sends();
    s.endpoint = endpoint(c.endpoint, env("CORVEX_CRASH_REPORT_ENDPOINT"));
    // The label is chosen by comparing the URL, so a stored endpoint equal to the built-in one
    // gets it too. Without a usable endpoint the destination stays unset.
    if (s.endpoint) s.destination = *s.endpoint == kDefaultEndpoint ? std::string(kDefaultLabel) : *s.endpoint;
    s.reconfirm = c.enabled && c.consent < kConsentVersion;
    s.decided_at = c.decided_at;
    s.sent = g_sent.load();
    s.support = support_address();
    return s;
}

std::string support_address() {
    if (auto v = env("CORVEX_SUPPORT_ADDRESS"); v && v->find('@') != std::string::npos && !has_space(*v)) return *v;
    return std::string(kBuiltInAddress);
}

std::string mail_link(std::string_view address, std::string_view version) {
    std::string subject = "Corvex " + std::string(version);
    std::string encoded;
    for (char c : subject) {
        if (c == ' ') encoded += "%20";
        else encoded.push_back(c);
    }
    return fmt::format("mailto:{}?subject={}", address, encoded);
}

void reset_for_tests() {
    // Handlers, version, curl program and a signal record already armed stay as they are; only the
    // folder and the counter start afresh.
    std::lock_guard lock(g_mutex);
    g_data_dir.reset();
    g_sent.store(0);
}

void set_curl_for_tests(std::string program) {
    std::lock_guard lock(g_mutex);
    g_curl = std::move(program);
}

void register_commands(command::Registry& registry) {
    registry.add("crash_reports_status", [](command::Call&) -> Result<Json> { return to_json(status()); });
    registry.add("crash_reports_set", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CrashReportsSet::read(call));
        TRY(CrashStatus s, set_enabled(a.enabled));
        return to_json(s);
    });
    registry.add("crash_report_send", [](command::Call& call) -> Result<Json> {
        // Reading the arguments stands outside the try below, so a malformed report still rejects
        // the command; only what happens after that becomes an outcome.
        TRY(auto a, command::args::CrashReportSend<CrashIn>::read(call));
        // A failure while sending is an outcome, never a rejection.
        try {
            return to_json(report(a.report, CORVEX_VERSION));
        } catch (const std::exception& e) {
            return to_json(Outcome::failure(e.what()));
        }
    });
}

}  // namespace corvex::support
