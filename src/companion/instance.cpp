/*
 * Finds the companion executable, runs it under a deadline and reduces its output to one JSON
 * document. A JSON call passes through `cli_json_within`, `run_binary_env` and `binary`; then
 * `pick_json` reads the text and `record` books the time, also when the run gave nothing. Plain
 * `run_binary` calls book nothing. The replaceable clock, the found path and the call record are
 * process-wide, each behind its own lock; no two of these locks are held together here, and none
 * while the companion runs.
 */
#include "companion/instance.hpp"

#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "base/json_parse.hpp"
#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/shellenv.hpp"

namespace corvex::instance {

namespace {

std::mutex g_clock_lock;
std::function<Clock::time_point()> g_clock;  // guarded by g_clock_lock; empty: the steady clock

// The executable cache: the last path found. Held for the whole search, so
// that concurrent callers search once.
std::mutex g_bin_lock;
std::optional<fs::path> g_bin;  // guarded by g_bin_lock

// Built on first use, so it is ready however early a caller comes. `lock()` gives an empty result
// once the record is damaged, so callers test it before they dereference.
Poisonable<CallRecord>& record_slot() {
    static Poisonable<CallRecord> slot;
    return slot;
}

constexpr std::string_view kFallbackPath = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin";

std::optional<fs::path> search() {
    std::vector<std::string> texts;
    if (auto env = shellenv::login_env()) {
        if (auto it = env->find("PATH"); it != env->end()) texts.push_back(it->second);
    }
    if (auto own = platform::env_text("PATH")) texts.push_back(*own);
    // Only a PATH missing from both environments brings in the fallback. One that is set but holds
    // no absolute folder leads on to the home folders instead.
    if (texts.empty()) texts.emplace_back(kFallbackPath);

    const std::string name = platform::exe(kProgram);
    // With the login PATH "bin:/opt/a" and the process PATH "/usr/bin", "bin" is skipped, then
    // /opt/a and /usr/bin are tried in that order. The login shell's folders win over the
    // process's own.
    for (const auto& text : texts) {
        for (const auto& folder : platform::split_path_list(text)) {
            // A relative entry would make the answer depend on the current folder.
            if (!folder.is_absolute()) continue;
            fs::path candidate = folder / name;
            if (platform::runnable(candidate)) return candidate;
        }
    }
    if (auto home = var("HOME"); home && fs::path(*home).is_absolute()) {
        for (const char* sub : {".local/bin", ".cargo/bin"}) {
            fs::path candidate = fs::path(*home) / sub / name;
            if (platform::runnable(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

// The working folder of every run: the home folder, else the root.
fs::path run_folder() {
    auto home = var("HOME");
    if (home && fs::path(*home).is_absolute()) return fs::path(*home);
    return fs::path("/");
}

// "serve" and "dry-run" pass; "--json", "v2" and "Serve" do not.
bool is_label_word(std::string_view w) {
    if (w.empty() || w.front() == '-') return false;
    for (char c : w) {
        if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
    }
    return true;
}

}  // namespace

Clock::time_point now() {
    std::lock_guard lock(g_clock_lock);
    // A replacement clock runs with the lock held, so it must not itself call `now` or
    // `set_clock`: the mutex is not recursive.
    return g_clock ? g_clock() : Clock::now();
}

std::optional<fs::path> binary() {
    std::lock_guard lock(g_bin_lock);
    // The kept path is tested again on each call, so a removed program leads to a new search. A
    // copy installed later in an earlier folder goes unnoticed while this one stays runnable.
    if (g_bin && platform::runnable(*g_bin)) return g_bin;
    g_bin = search();
    return g_bin;
}

std::optional<std::string> binary_stamp() {
    auto bin = binary();
    if (!bin) return std::nullopt;
    struct stat st{};
    // `stat` follows symbolic links, so replacing the file behind a link changes the stamp too. A
    // file of 1024 bytes modified at second 1700000000 gives "/opt/a/cor-vex:1024:1700000000".
    if (::stat(bin->c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return fmt::format("{}:{}:{}", bin->string(), static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec));
}

std::optional<RunOutcome> run_binary_env(const std::vector<std::string>& args, const std::optional<ExtraVar>& extra,
                                         std::chrono::nanoseconds deadline, std::optional<std::uint64_t> out_limit) {
    auto bin = binary();
    if (!bin) return std::nullopt;
    process::Command command(bin->string(), args);
    if (auto env = shellenv::login_env()) {
        for (const auto& [name, value] : *env) command.set_env(name, value);
    }
    if (extra) command.set_env(extra->first, extra->second);
    // Colour escape codes around a document would keep `pick_json` from parsing it.
    command.set_env("NO_COLOR", "1");
    command.cwd = run_folder();

    auto run = off_main::output_within(std::move(command), deadline, {.out_limit = out_limit});
    if (!run) return std::nullopt;
    // Too much output gives an outcome, not none, so a caller can tell it from a missing program
    // or a passed deadline. The text in `err` replaces the program's own error output. In
    // `cli_json_within` the empty `out` then yields no document, and the call counts as failed.
    if (run->out_too_large) {
        return RunOutcome{
            .out = {},
            .success = false,
            .err = fmt::format("cor-vex output exceeds the {}-byte limit and was not read", out_limit.value_or(0)),
        };
    }
    return RunOutcome{
        .out = utf8::lossy(run->out),
        .success = run->status.signal == 0 && run->status.code == 0,
        .err = utf8::lossy(run->err),
    };
}

std::optional<RunOutcome> run_binary(const std::vector<std::string>& args, std::chrono::nanoseconds deadline) {
    return run_binary_env(args, std::nullopt, deadline, std::nullopt);
}

// For "checking\n{\"a\":1}" the whole text does not parse, so the lines are tried from the end and
// {"a":1} is returned. An array counts only as the whole output, and a bare value such as 42 is
// refused. An object spread over several lines is recognised as a whole only when nothing but
// white space surrounds it.
std::optional<Json> pick_json(std::string_view output) {
    const std::string_view trimmed = utf8::trim(output);
    if (auto whole = parse_json(trimmed); whole && (whole->is_object() || whole->is_array())) {
        return std::move(*whole);
    }
    // From the last line back: the first line that is one JSON object.
    std::vector<std::string_view> lines;
    for (size_t pos = 0;;) {
        size_t nl = trimmed.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(trimmed.substr(pos));
            break;
        }
        lines.push_back(trimmed.substr(pos, nl - pos));
        pos = nl + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utf8::trim(line);
        if (line.empty()) continue;
        if (auto doc = parse_json(line); doc && doc->is_object()) return std::move(*doc);
    }
    return std::nullopt;
}

std::optional<CliJson> cli_json_within(const std::vector<std::string>& args, std::chrono::nanoseconds deadline,
                                       std::optional<std::uint64_t> out_limit) {
    // Durations come from the steady clock itself, not from `now`, so a replaced clock does not
    // distort them. They include the search for the executable and the picking of the document.
    const auto started = Clock::now();
    auto run = run_binary_env(args, ExtraVar{"COR_VEX_NO_UPDATE_CHECK", "1"}, deadline, out_limit);
    std::optional<Json> doc;
    if (run) doc = pick_json(run->out);
    record(cli_args_label(args), Clock::now() - started, doc.has_value());
    if (!run || !doc) return std::nullopt;
    return CliJson{.success = run->success, .doc = std::move(*doc)};
}

std::optional<CliJson> cli_json(const std::vector<std::string>& args, std::chrono::nanoseconds deadline) {
    return cli_json_within(args, deadline, std::nullopt);
}

void record(std::string_view label, std::chrono::nanoseconds duration, bool ok) {
    // Read before the record is locked, so that the clock's lock is never taken inside the
    // record's.
    const auto at = now();
    auto held = record_slot().lock();
    if (!held) return;
    CallRecord& rec = **held;
    if (!rec.first) rec.first = at;
    auto it = rec.labels.find(label);
    if (it == rec.labels.end()) it = rec.labels.emplace(std::string(label), CallEntry{}).first;
    CallEntry& entry = it->second;
    // `failed` counts a part of `calls`, and failed calls add to the times as well: a good call of
    // 2 s and a failed one of 5 s give calls 2, failed 1, total 7 s and longest 5 s.
    entry.calls += 1;
    if (!ok) entry.failed += 1;
    entry.total += duration;
    if (duration > entry.longest) entry.longest = duration;
}

std::optional<CallRecord> calls() {
    auto held = record_slot().lock();
    if (!held) return std::nullopt;
    return **held;
}

std::string cli_label(std::string_view command_text) {
    constexpr std::string_view needle = "cor-vex ";
    auto at = command_text.find(needle);
    if (at == std::string_view::npos) return "cli other";
    std::string_view rest = command_text.substr(at + needle.size());
    std::string label = "cli ";
    int taken = 0;
    size_t i = 0;
    while (taken < 3) {
        while (i < rest.size() && text::is_ascii_space(rest[i])) ++i;
        if (i >= rest.size()) break;
        size_t j = i;
        while (j < rest.size() && !text::is_ascii_space(rest[j])) ++j;
        std::string_view word = rest.substr(i, j - i);
        // The first unfit word ends the label instead of being skipped: "cor-vex task list --json"
        // gives "cli task list", and "cor-vex run job7 now" gives "cli run".
        if (!is_label_word(word)) break;
        if (taken > 0) label += ' ';
        label += word;
        ++taken;
        i = j;
    }
    return label;
}

// Unlike `cli_label`, this sets no limit on the number or the characters of the words: {"task",
// "show", "42", "--json"} gives "cli task show 42".
std::string cli_args_label(const std::vector<std::string>& args) {
    std::string label = "cli ";
    bool first = true;
    for (const auto& a : args) {
        if (a.starts_with('-')) break;
        if (!first) label += ' ';
        label += a;
        first = false;
    }
    return label;
}

std::optional<std::string> var(std::string_view name) {
    if (auto own = platform::env_text(name)) {
        std::string_view t = utf8::trim(*own);
        if (t.empty()) return std::nullopt;
        // The trimmed view points into `own`, which ends with this block, so the text is copied
        // out.
        return std::string(t);
    }
    auto env = shellenv::login_env();
    if (!env) return std::nullopt;
    auto it = env->find(std::string(name));
    if (it == env->end()) return std::nullopt;
    std::string_view t = utf8::trim(it->second);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

namespace testing {

void set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(g_clock_lock);
    g_clock = std::move(clock);
}

namespace detail {
// A clock set by `set_clock` stays in place.
void reset_runner() {
    {
        std::lock_guard lock(g_bin_lock);
        g_bin.reset();
    }
    if (auto held = record_slot().lock()) **held = CallRecord{};
}
}  // namespace detail

}  // namespace testing

}  // namespace corvex::instance
