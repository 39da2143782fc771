/*
 * Finds the companion executable, runs it with "--version" and turns the answer into a status for
 * the front end. local_status picks the command, version_line runs it and reduces exit code and
 * output to Found, Failed or Missing, and status_of maps that to a state by comparing the parsed
 * version with kNeed. Only an unsuccessful exit leads to the disk search, which words the reason.
 * The registered commands are thin wrappers, and the install one answers with a refusal. The one
 * piece of shared state is the atomic time limit, read afresh for each run.
 */
#include "gateway/local_setup.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"
#include "companion/instance.hpp"
#include "gateway/support.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"

namespace corvex::local_setup {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kVersionLimit = 20s;
std::atomic<std::chrono::nanoseconds::rep> g_setup_limit{0};

// Zero stands for "not set", so a run falls back to kVersionLimit until a test stores another
// count.
std::chrono::nanoseconds setup_limit() {
    const auto set = g_setup_limit.load();
    return set ? std::chrono::nanoseconds(set) : kVersionLimit;
}

bool setup_names_companion(std::string_view line) {
    // Adding 7 to the index, instead of subtracting it from the size, keeps a line shorter than
    // the name from wrapping round: with 6 characters, 0 + 7 <= 6 is false and the loop never
    // starts.
    for (std::size_t i = 0; i + 7 <= line.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < 7 && same; ++k) {
            char c = line[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == "cor-vex"[k];
        }
        if (same) return true;
    }
    return false;
}

// A run of ASCII digits as a number; none when empty, another character or
// too big.
std::optional<std::uint64_t> setup_number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With value
        // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while the digit 6
        // lowers the bound to 1844674407370955160 and yields none.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> setup_word(std::string_view word) {
    while (word.starts_with('v')) word.remove_prefix(1);
    // The tag goes before the split, since a dot inside it, as in "-rc.1", would otherwise count
    // as a further part.
    if (std::size_t tag = word.find_first_of("-+"); tag != std::string_view::npos) word = word.substr(0, tag);
    std::uint64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = word.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;  // exactly three parts
        auto n = setup_number(word.substr(0, dot));
        if (!n) return std::nullopt;
        parts[i] = *n;
        word = i < 2 ? word.substr(dot + 1) : std::string_view();
    }
    return std::make_tuple(parts[0], parts[1], parts[2]);
}

}  // namespace

// Unset texts become null, so every key is present whatever the state.
Json to_json(const LocalStatus& status) {
    auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
    Json out = Json::object();
    out["state"] = status.state;
    out["version"] = text(status.version);
    out["need"] = kNeed;
    out["pin"] = kPin;
    out["reason"] = text(status.reason);
    out["path"] = text(status.path);
    return out;
}

// The first runnable match wins, so the order of the folders decides which copy is named. The
// fixed folders come first and are tried even when PATH lacks them. Relative PATH entries are
// dropped because their meaning depends on the working directory.
std::optional<fs::path> binary_on_disk() {
    std::vector<fs::path> folders;
    if (auto home = platform::home_var_os()) {
        folders.push_back(*home / ".local/bin");
        folders.push_back(*home / ".cargo/bin");
    }
    folders.emplace_back("/opt/homebrew/bin");
    folders.emplace_back("/usr/local/bin");
    if (auto path = platform::env_text("PATH"))
        for (auto& entry : platform::split_path_list(*path))
            if (entry.is_absolute()) folders.push_back(std::move(entry));
    for (const auto& folder : folders) {
        const fs::path candidate = folder / "cor-vex";
        if (platform::runnable(candidate)) return candidate;
    }
    return std::nullopt;
}

// A run that could not be completed, including one over the limit, is Failed and never Missing: it
// says nothing about whether the companion is installed.
VersionOutcome version_line(process::Command command) {
    auto ran = off_main::output_within(std::move(command), setup_limit());
    if (!ran) return Failed{"cor-vex --version: " + ran.error().message};
    const std::string out = utf8::lossy(ran->out);

    // The last line naming the companion.
    std::optional<std::string_view> picked;
    std::string_view rest(out);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    // Walks the lines from the end, so the first match is the last naming line and earlier output,
    // such as shell start-up messages, is passed over. For "hello\ncor-vex 3.12.15\n" the first
    // line tried is "cor-vex 3.12.15". Empty output gives one empty line, then stops.
    while (true) {
        const std::size_t nl = rest.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (setup_names_companion(line)) {
            picked = line;
            break;
        }
        if (nl == std::string_view::npos) break;
        rest = rest.substr(0, nl);
    }

    // The exit code outranks the text: a naming line counts only with exit 0, since a shell's "not
    // found" message may name the companion too.
    if (ran->status.code == 0) {
        if (picked) return Found{std::string(utf8::trim(*picked))};
        return Failed{"cor-vex --version printed no version (exit 0)"};
    }
    if (auto on_disk = binary_on_disk()) return Failed{on_disk->string() + " is there, but not on the login PATH"};
    return Missing{"cor-vex not found on the login PATH"};
}

// Drops the reason of a Failed or Missing outcome, so use version_line where the reason has to be
// shown.
std::optional<std::string> version_line_of(const fs::path& executable,
                                           const std::optional<std::map<std::string, std::string>>& env) {
    process::Command command(executable.string(), {"--version"});
    if (env)
        for (const auto& [name, value] : *env) command.set_env(name, value);
    auto outcome = version_line(std::move(command));
    if (auto* found = std::get_if<Found>(&outcome)) return found->line;
    return std::nullopt;
}

// Collects words between separators and returns the first that setup_word accepts. In "cor-vex
// 3.12.15 (x)" the word "cor-vex" is cut to "cor" and rejected, then "3.12.15" gives (3, 12, 15).
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_version(std::string_view text) {
    std::size_t pos = 0;
    std::size_t word_start = 0;
    auto try_word = [&](std::size_t end) { return setup_word(text.substr(word_start, end - word_start)); };
    while (pos < text.size()) {
        const std::size_t before = pos;
        auto c = utf8::next(text, pos);
        if (pos == before) ++pos;  // never stall on a byte the decoder passes over
        const bool split = c && (utf8::is_space(*c) || *c == U'(' || *c == U')');
        if (!split) continue;
        // The word ends at `before`, where the separator begins, because `pos` is already past it.
        // Neighbouring separators leave an empty word, which is skipped.
        if (before > word_start)
            if (auto v = try_word(before)) return v;
        word_start = pos;
    }
    // The last word has no separator after it, so it is tried here.
    if (text.size() > word_start)
        if (auto v = try_word(text.size())) return v;
    return std::nullopt;
}

LocalStatus status_of(const VersionOutcome& outcome) {
    LocalStatus out;
    if (auto* found = std::get_if<Found>(&outcome)) {
        out.version = found->line;
        const auto have = parse_version(found->line);
        const auto need = parse_version(kNeed);
        // Tuples compare part by part as numbers, so 3.9.20 is below 3.12.15 although "9" sorts
        // after "1" as text. A found line without a readable version gives "ok", as "old" needs
        // both versions.
        out.state = have && need && *have < *need ? "old" : "ok";
    } else if (auto* missing = std::get_if<Missing>(&outcome)) {
        out.state = "missing";
        out.reason = missing->text;
    } else {
        out.state = "unknown";
        out.reason = std::get<Failed>(outcome).text;
    }
    return out;
}

// Compares whole path components, not characters: with home "/home/user",
// "/home/user/.local/bin/cor-vex" becomes "~/.local/bin/cor-vex", but "/home/user2/x" stays as it
// is. The home folder itself is also shown in full, having nothing left after "~/".
std::string shown_path(const fs::path& path, const std::optional<std::string>& home) {
    if (home && !home->empty()) {
        const fs::path base(*home);
        auto p = path.begin();
        bool inside = true;
        for (auto h = base.begin(); h != base.end(); ++h) {
            if (h->empty()) continue;  // a trailing separator
            if (p == path.end() || *p != *h) {
                inside = false;
                break;
            }
            ++p;
        }
        if (inside && p != path.end()) {
            fs::path rest;
            for (; p != path.end(); ++p) rest /= *p;
            return "~/" + rest.string();
        }
    }
    return path.string();
}

LocalStatus local_status() {
    const std::optional<fs::path> found = instance::binary();
    const std::optional<std::string> home = platform::home_from(platform::process_env());
    const shellenv::SharedEnv login = shellenv::login_env();
    std::optional<std::string> shown;
    process::Command command;
    // A located executable is run by its full path with the login environment laid over it.
    // Otherwise the name is left to the login shell command, and "path" stays null even if that
    // run succeeds.
    if (found) {
        shown = shown_path(*found, home);
        command = process::Command(found->string(), {"--version"});
        if (login)
            for (const auto& [name, value] : *login) command.set_env(name, value);
    } else {
        command = shellenv::command("cor-vex --version");
    }
    LocalStatus status = status_of(version_line(std::move(command)));
    status.path = shown;
    return status;
}

std::string install_refusal() {
    return "One-click install is not offered on Linux in this build. Install Corvex from " +
           std::string(kCompanionSite) + ", then check again.";
}

// A later install must fetch exactly the pinned version, check its SHA-256
// against a digest built into the app before anything of it runs, and refuse
// otherwise. This build fetches nothing.
Error install() { return Error(install_refusal()); }

void register_commands(command::Registry& registry) {
    registry.add("corvex_local_status", [](command::Call&) -> Result<Json> {
        // An exception becomes an "unknown" status with its text as the reason, so the caller gets
        // the same object shape as for an ordinary outcome.
        try {
            return to_json(local_status());
        } catch (const std::exception& e) {
            support::record_panic(e.what(), "command corvex_local_status");
            return to_json(status_of(Failed{e.what()}));
        }
    });
    registry.add("corvex_local_install", [](command::Call& call) -> Result<Json> {
        // The arguments are read first, so a malformed call gets its own error instead of the
        // refusal.
        TRY(auto a, command::args::CorvexLocalInstall::read(call));
        (void)a.job;
        return std::unexpected(install());
    });
}

namespace testing {
void set_limit(std::chrono::nanoseconds limit) { g_setup_limit = limit.count(); }
}  // namespace testing

}  // namespace corvex::local_setup
