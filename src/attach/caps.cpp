/*
 * Asks the companion program what it supports, parses the answer and keeps it in one process-wide
 * cell. `prepare` drives this: it judges the record's age under the lock, releases the lock, runs
 * `fetch_caps` and publishes the result through `store_caps`. `cached_caps` only copies the
 * record, so it does not wait for a program run.
 */
#include "attach/caps.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "platform/shellenv.hpp"

namespace corvex::attach {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kCapsLimit = 8s;
constexpr auto kVersionLimit = 5s;
constexpr auto kRefreshAge = 120s;

// `lock` guards `slot`, whose time is when the answer was stored. `refreshing` is atomic and used
// without the lock.
struct Cell {
    std::mutex lock;
    std::optional<std::pair<Clock::time_point, Caps>> slot;
    std::atomic<bool> refreshing{false};
};

// Never destroyed: a refresh thread may outlive the exit sequence.
Cell& cell() {
    static auto* c = new Cell;
    return *c;
}

// A blank value counts as absent: "  " gives none, as does a value that is not a string.
std::optional<std::string> trimmed_string(const Json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    std::string text(utf8::trim(it->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    return text;
}

// "hooks" (or "proxy") itself when present in any form, else under "server".
const Json* member_or_server(const Json& doc, const char* key) {
    // Mere presence decides: a top-level "hooks": null hides "server"."hooks", and the caller then
    // reads nothing because null is not an object.
    if (auto it = doc.find(key); it != doc.end()) return &*it;
    if (auto server = doc.find("server"); server != doc.end() && server->is_object()) {
        if (auto it = server->find(key); it != server->end()) return &*it;
    }
    return nullptr;
}

Caps read_doc(const Json& doc) {
    Caps caps;
    caps.version = trimmed_string(doc, "version");
    if (const Json* hooks = member_or_server(doc, "hooks"); hooks && hooks->is_object()) {
        if (auto p = hooks->find("profiles"); p != hooks->end()) {
            // Profiles come as an array of names or as an object keyed by name: ["a", 1] gives
            // only a, {"a": {}, "b": {}} gives a and b.
            if (p->is_array()) {
                for (const auto& e : *p)
                    if (e.is_string()) caps.profiles.push_back(e.get<std::string>());
            } else if (p->is_object()) {
                for (const auto& [name, _] : p->items()) caps.profiles.push_back(name);
            }
        }
        caps.profile_env = trimmed_string(*hooks, "profile_env");
    }
    if (const Json* proxy = member_or_server(doc, "proxy"); proxy && proxy->is_object())
        caps.session_header = trimmed_string(*proxy, "session_header");
    return caps;
}

}  // namespace

Caps caps_from_output(std::string_view text) {
    // Other lines, such as what a login shell prints first, are passed over; the document itself
    // must therefore fit on one line.
    for (auto line : utf8::trimmed_lines(text)) {
        if (line.empty()) continue;
        auto doc = parse_json(line);
        if (!doc || !doc->is_object()) continue;
        auto kind = doc->find("kind");
        if (kind == doc->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "capabilities") continue;
        return read_doc(*doc);
    }
    return {};
}

std::optional<std::string> version_of(std::string_view text) {
    for (auto line : utf8::trimmed_lines(text)) {
        std::vector<std::string_view> words;
        std::size_t i = 0;
        // Two words are enough: "cor-vex 1.4.2 extra" gives "1.4.2". A line with "cor-vex" alone
        // has no second word, and the search goes on.
        while (i < line.size() && words.size() < 2) {
            while (i < line.size() && utf8::is_space(static_cast<unsigned char>(line[i]))) ++i;
            std::size_t j = i;
            while (j < line.size() && !utf8::is_space(static_cast<unsigned char>(line[j]))) ++j;
            if (j > i) words.push_back(line.substr(i, j - i));
            i = j;
        }
        if (words.size() == 2 && words[0] == "cor-vex") return std::string(words[1]);
    }
    return std::nullopt;
}

Caps caps_of_output(std::string_view text) {
    Caps caps = caps_from_output(text);
    if (!caps.version) caps.version = version_of(text);
    return caps;
}

std::optional<std::string> run_limited(const std::string& line, std::chrono::nanoseconds limit) {
    // Its answer is a line or two; a program that pours out more is not the companion.
    auto out = off_main::output_within(shellenv::command(line), limit, {.out_limit = 1u << 20});
    // Output past the limit counts as a failure, so a cut-off text never reaches the parsers.
    if (!out || out->out_too_large) return std::nullopt;
    return std::move(out->out);
}

Caps fetch_caps() {
    Caps caps;
    if (auto out = run_limited("cor-vex capabilities --json", kCapsLimit)) caps = caps_from_output(*out);
    if (caps.version) return caps;
    // Reached also when the first run failed, so an empty cache can hold its caller for up to
    // about 8 + 5 s. Only the version is filled in; profiles already read stay.
    if (auto out = run_limited("cor-vex --version", kVersionLimit)) caps.version = version_of(*out);
    return caps;
}

void store_caps(Caps caps) {
    std::lock_guard lock(cell().lock);
    // An empty answer is stored like any other and counts as fresh for 120 s, which keeps a
    // missing companion from being asked again at every start.
    cell().slot.emplace(Clock::now(), std::move(caps));
}

Caps cached_caps() {
    std::lock_guard lock(cell().lock);
    return cell().slot ? cell().slot->second : Caps{};
}

void prepare() {
    (void)shellenv::login_env();
    enum class State { Fresh, Old, Empty } state;
    {
        std::lock_guard lock(cell().lock);
        if (!cell().slot) {
            state = State::Empty;
        } else {
            // The cast cuts to whole seconds: 119.9 s becomes 119 and is still fresh, 120 s is
            // old.
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cell().slot->first);
            state = age >= kRefreshAge ? State::Old : State::Fresh;
        }
    }
    if (state == State::Fresh) return;
    if (state == State::Empty) {
        // The first caller waits here, since there is no older record to go on with. The lock is
        // not held while the programs run.
        store_caps(fetch_caps());
        return;
    }
    // `exchange` returns the previous value: true means a refresh is already running, and the
    // caller goes on with the old record.
    if (cell().refreshing.exchange(true)) return;
    try {
        std::thread([] {
            // The record is stored before the flag is cleared; the other way round, a caller could
            // still see the old record and start another refresh.
            store_caps(fetch_caps());
            cell().refreshing.store(false);
        }).detach();
    } catch (const std::system_error&) {
        // No thread was started to clear the flag, and left set it would block every later
        // refresh.
        cell().refreshing.store(false);
    }
}

namespace testing {

void age_cache(std::chrono::seconds age) {
    std::lock_guard lock(cell().lock);
    if (cell().slot) cell().slot->first = Clock::now() - age;
}

void clear_cache() {
    std::lock_guard lock(cell().lock);
    cell().slot.reset();
}

bool refreshing() { return cell().refreshing.load(); }

}  // namespace testing

}  // namespace corvex::attach
