/*
 * Reads the worker book and retires workers through one interface, with the companion run directly
 * on this computer and through a shell script on a host. Both ways end in the same two results:
 * book text with a support flag, and a list of ids that failed with their reasons. The host side
 * is split into functions that build a script and functions that parse its "@@" lines, so the two
 * halves must change together. Callers read first, pass the text to the book parser and then
 * retire the ids they chose. Support probes, machines already told about and the timing are shared
 * by the whole process, each behind its own lock.
 */
#include "hygiene/machines.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/poison_lock.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "companion/data_dir.hpp"
#include "platform/platform.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"

namespace corvex::hygiene {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

// How long an answer of the local probe is reused, "no" included.
constexpr auto kProbeLife = 1800s;
constexpr std::size_t kFailureChars = 160;

std::mutex g_timing_mutex;
Timing g_timing{.now = [] { return Steady::now(); }, .retry_wait = 2000ms};

struct Probe {
    bool retire = false;
    Steady::time_point at;
};

// Probe results by machine key; only this computer's empty key is stored here, as a host reports
// its support with every read.
Poisonable<std::map<std::string, Probe>>& probes() {
    static Poisonable<std::map<std::string, Probe>> p;
    return p;
}

Poisonable<std::set<std::string>>& told() {
    static Poisonable<std::set<std::string>> t;
    return t;
}


// The pieces are views into `text`, which must outlive them. A final newline yields one more empty
// piece: "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

fs::path home_folder() { return platform::home_var_os().value_or(fs::path()); }

// A wait of zero skips the sleep, so tests can retry at once.
void wait_retry() {
    auto wait = timing().retry_wait;
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

class Local final : public Machine {
public:
    std::string key() const override { return {}; }

    std::expected<BookRead, std::string> read() override {
        const auto path = instance::data_dir() / "cloud" / "workers.json";
        auto bytes = state_file::read_file(path, kBookMax);
        BookRead out;
        if (!bytes) {
            if (bytes.error().why == state_file::Unread::Why::TooLarge)
                return std::unexpected(std::string("workers.json is larger than a book can be"));
            return std::unexpected(bytes.error().error.message);
        }
        // When the read succeeds but holds no bytes, the text stays empty, and the book parser
        // takes that as no workers.
        if (*bytes) out.text = utf8::lossy(**bytes);
        out.retire = probe();
        return out;
    }

    // Each id gets two tries with the wait between them, and only the second try's message is
    // reported. A failing id does not stop the ones after it, so the error side of the result is
    // not used here.
    std::expected<Failures, std::string> retire(const std::vector<std::string>& ids) override {
        Failures failures;
        for (const auto& id : ids) {
            if (!valid_id(id)) continue;
            if (!once(id)) continue;
            wait_retry();
            if (auto second = once(id)) failures.emplace_back(id, std::move(*second));
        }
        return failures;
    }

private:
    // Whether this computer's companion offers "cloud worker retire", asked
    // at most every 1800 s because asking starts the companion.
    static bool probe() {
        const auto now = timing().now();
        // The lock is let go before the companion starts, so a slow start does not hold up other
        // callers; two of them may then both ask.
        if (auto held = probes().lock()) {
            auto it = (*held)->find("");
            if (it != (*held)->end() && now - it->second.at < kProbeLife) return it->second.retire;
        }
        bool retire = false;
        if (auto ran = instance::run("cor-vex cloud --help 2>&1", home_folder())) {
            const std::string said = ran->out + "\n" + ran->err;
            // Both words must be in the same line of the help text, so "retire" in the help of
            // some other command is not enough.
            for (auto line : split_lines(said)) {
                if (line.find("cloud worker") != std::string_view::npos &&
                    line.find("retire") != std::string_view::npos)
                    retire = true;
            }
        }
        // A companion that could not be run is stored as unsupported too, and is asked again once
        // the entry has aged 1800 s, counted from before the run.
        if (auto held = probes().lock()) (*held)->insert_or_assign("", Probe{.retire = retire, .at = now});
        return retire;
    }

    // One retire of `id`: none when it worked, else why not.
    static std::optional<std::string> once(const std::string& id) {
        // The id goes into the shell text unquoted. The caller's valid_id check leaves only a to
        // z, 0 to 9 and "_", so it stays one word.
        auto ran = instance::run("cor-vex cloud worker retire " + id + " 2>&1", home_folder());
        if (!ran) return ran.error();
        if (ran->success) return std::nullopt;
        std::string why = "failed";
        const std::string said = ran->out + "\n" + ran->err;
        // The last line that is not blank wins: "error\nno such worker\n" gives "no such worker",
        // and no output at all gives "failed".
        for (auto line : split_lines(said)) {
            if (!utf8::trim(line).empty()) why = std::string(utf8::trim(line));
        }
        return utf8::first_chars(why, kFailureChars);
    }
};

class Host final : public Machine {
public:
    explicit Host(std::string alias) : m_alias(std::move(alias)) {}

    std::string key() const override { return m_alias; }

    std::expected<BookRead, std::string> read() override {
        if (!remote::alias_ok(m_alias)) return std::unexpected(std::string("invalid host"));
        auto ran = remote::run(m_alias, host_read_script(), 20s);
        if (!ran) return std::unexpected(ran.error());
        // ssh uses 255 for its own errors, but a remote command can end with it too. The script
        // always prints "@@book", so empty output as well means it did not get that far.
        if (ran->code == 255 && ran->out.empty()) return std::unexpected(remote::explain(m_alias, ran->err));
        return host_read_answer(ran->out);
    }

    std::expected<Failures, std::string> retire(const std::vector<std::string>& ids) override {
        // Grows with the work, as each id may take two tries and a 2 s sleep: four ids get 6 * 4 +
        // 30 = 54 s.
        const auto limit = std::chrono::seconds(6 * ids.size() + 30);
        auto script = host_retire_script(ids);
        auto ran = remote::run(m_alias, script, limit);
        // The whole script is sent again only when the run gave no result at all. An answer, even
        // with a failing code, is taken as it is, because the script already retries each id.
        if (!ran) {
            wait_retry();
            ran = remote::run(m_alias, script, limit);
            if (!ran) return std::unexpected(ran.error());
        }
        if (ran->code == 255 && ran->out.empty()) return std::unexpected(remote::explain(m_alias, ran->err));
        return host_retire_answer(ran->out, ids);
    }

private:
    std::string m_alias;
};

}  // namespace

// Hands out a copy, so callers use the clock without holding the lock.
Timing timing() {
    std::lock_guard lock(g_timing_mutex);
    return g_timing;
}

std::unique_ptr<Machine> machine(const std::optional<std::string>& name) {
    if (!name || name->empty() || *name == "local") return std::make_unique<Local>();
    return std::make_unique<Host>(*name);
}

std::string machine_name(std::string_view key) { return key.empty() ? "this machine" : std::string(key); }

// "wkr_" alone is too short and "wkr_a" is the shortest that passes. Other callers rely on the
// narrow alphabet when they place ids in shell text.
bool valid_id(std::string_view id) {
    if (id.size() < 5 || id.size() > 40 || !id.starts_with("wkr_")) return false;
    for (char c : id.substr(4)) {
        if (!(c >= 'a' && c <= 'z') && !text::is_ascii_digit(c)) return false;
    }
    return true;
}

std::vector<BookWorker> book(std::string_view text) {
    // Text that does not parse is treated like a book without workers, not reported as an error.
    auto doc = parse_json(text);
    if (!doc || !doc->is_object()) return {};
    auto workers = doc->find("workers");
    if (workers == doc->end() || !workers->is_array()) return {};
    auto text_of = [](const Json& w, const char* key) {
        auto it = w.find(key);
        return it != w.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Strings, fractions and negative numbers count as absent; a negative one would otherwise
    // become a huge time. With last_attached -5 and registered_at 1000 the worker's time is 1000.
    auto time_of = [](const Json& w, const char* key) -> std::optional<std::uint64_t> {
        auto it = w.find(key);
        if (it == w.end() || !it->is_number_integer()) return std::nullopt;
        if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    std::vector<BookWorker> out;
    for (const auto& w : *workers) {
        // A malformed entry is passed over alone; the rest of the book still counts.
        if (!w.is_object()) continue;
        auto id = w.find("worker_id");
        if (id == w.end() || !id->is_string() || !valid_id(id->get<std::string>())) continue;
        out.push_back(BookWorker{.worker_id = id->get<std::string>(),
                                 .host_app = text_of(w, "host_app"),
                                 .role = text_of(w, "role"),
                                 .time = time_of(w, "last_attached").value_or(time_of(w, "registered_at").value_or(0))});
    }
    return out;
}

void tell_missing(const std::string& key) {
    auto held = told().lock();
    // insert answers false for a key already in the set, which is what keeps later passes quiet.
    if (!held || !(*held)->insert(key).second) return;
    std::fprintf(stderr,
                 "hygiene: Corvex on %s has no `cloud worker retire` yet; workers are not retired there until it "
                 "does\n",
                 machine_name(key).c_str());
}

// Prints the support line first and the book last, so the book's own text cannot be mixed up with
// a marker. The byte limit equals kBookMax, and the final "true" gives exit code 0 even when there
// is no book.
std::string host_read_script() {
    return "if cor-vex cloud --help 2>&1 | grep -q 'cloud worker.*retire'; then echo @@retire; fi\n"
           "echo @@book\n"
           "f=\"${COR_VEX_DATA_DIR:-$HOME/.local/share/cor-vex}/cloud/workers.json\"\n"
           "[ -f \"$f\" ] && head -c 262144 \"$f\"\n"
           "true\n";
}

// Prints one "@@ok" or "@@fail" line per id, the latter with the last output line cut by cut
// -c1-160. If no id is valid, the loop has an empty list and does nothing.
std::string host_retire_script(const std::vector<std::string>& ids) {
    std::string joined;
    for (const auto& id : ids) {
        if (!valid_id(id)) continue;
        if (!joined.empty()) joined += ' ';
        joined += id;
    }
    return "for w in " + joined +
           "; do\n"
           "  if e=$(cor-vex cloud worker retire \"$w\" 2>&1); then echo \"@@ok $w\"; continue; fi\n"
           "  sleep 2\n"
           "  if e=$(cor-vex cloud worker retire \"$w\" 2>&1); then echo \"@@ok $w\"; else echo \"@@fail $w "
           "$(printf '%s' \"$e\" | tail -n 1 | cut -c1-160)\"; fi\n"
           "done\n";
}

BookRead host_read_answer(std::string_view raw) {
    const std::string out = utf8::lossy(raw);
    BookRead read;
    // The first marker divides the answer, and its 7 bytes are skipped. In "@@retire\n@@book\n{}"
    // it is found at 9, so the text starts at 16 and is "{}". Without a marker the text stays
    // empty and the whole answer is searched for the support line.
    const auto marker = out.find("@@book\n");
    const std::string_view before = std::string_view(out).substr(0, marker == std::string::npos ? out.size() : marker);
    if (marker != std::string::npos) read.text = out.substr(marker + 7);
    for (auto line : split_lines(before)) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (utf8::trim(line) == "@@retire") read.retire = true;
    }
    return read;
}

Failures host_retire_answer(std::string_view raw, const std::vector<std::string>& ids) {
    const std::string out = utf8::lossy(raw);
    std::map<std::string, std::optional<std::string>, std::less<>> said;  // none: retired
    for (auto line : split_lines(out)) {
        line = utf8::trim(line);
        if (line.size() > 4 && line.starts_with("@@ok ")) {
            said[std::string(line.substr(5))] = std::nullopt;
        } else if (line.size() > 6 && line.starts_with("@@fail ")) {
            // "@@fail wkr_b no such worker" gives the id "wkr_b" and the reason "no such worker".
            // With no reason the stored text is empty but present, so it still counts as a
            // failure.
            auto rest = line.substr(7);
            auto space = rest.find(' ');
            std::string id(rest.substr(0, space));
            said[id] = space == std::string_view::npos ? std::string() : std::string(rest.substr(space + 1));
        }
    }
    Failures failures;
    // Goes by the ids asked for, so lines about other ids are ignored. An id the script said
    // nothing about, for example because it was cut off, is a failure and not taken as retired.
    for (const auto& id : ids) {
        if (!valid_id(id)) continue;
        auto it = said.find(id);
        if (it == said.end()) {
            failures.emplace_back(id, "no answer");
        } else if (it->second) {
            failures.emplace_back(id, *it->second);
        }
    }
    return failures;
}

namespace testing {

void set_timing(Timing t) {
    std::lock_guard lock(g_timing_mutex);
    g_timing = std::move(t);
}

// After this the next local read starts the companion again, and a machine without support is
// announced once more.
void reset_machines() {
    if (auto held = probes().lock()) (*held)->clear();
    if (auto held = told().lock()) (*held)->clear();
}

}  // namespace testing

}  // namespace corvex::hygiene
