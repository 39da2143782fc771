#include "hygiene/records.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"

namespace corvex::hygiene {
namespace {

using namespace std::chrono_literals;

// Far more than 64 records can take; a larger file is not a queue.
constexpr std::uintmax_t kFileMax = 1u << 20;

using Runs = std::map<std::pair<std::string, std::string>, remote::HostRun>;

Poisonable<Queue>& queue() {
    static Poisonable<Queue> q;
    return q;
}

Poisonable<Runs>& runs() {
    static Poisonable<Runs> r;
    return r;
}

std::optional<std::string> string_member(const Json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<SavedEnd> saved_end_of(const Json& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto host = string_member(doc, "host");
    auto id = string_member(doc, "id");
    auto tries = doc.find("tries");
    if (!host || !id || tries == doc.end() || !tries->is_number_unsigned() || tries->get<std::uint64_t>() > 255)
        return std::nullopt;
    SavedEnd out{.host = std::move(*host), .id = std::move(*id),
                 .tries = static_cast<std::uint8_t>(tries->get<std::uint64_t>()), .run = std::nullopt};
    auto run = doc.find("run");
    if (run != doc.end() && !run->is_null()) {
        out.run = remote::HostRun::from_json(*run);
        if (!out.run) return std::nullopt;
    }
    return out;
}

Json saved_json(const SavedEnd& e) {
    Json j = Json::object();
    j["host"] = e.host;
    j["id"] = e.id;
    j["tries"] = e.tries;
    j["run"] = e.run ? e.run->to_json() : Json(nullptr);
    return j;
}

}  // namespace

std::optional<Poisonable<Queue>::Lock> lock_ends() {
    auto held = queue().lock();
    if (!held || (*held)->loaded) return held;
    (*held)->loaded = true;
    // Loaded inside the queue lock, so no caller ever sees it unloaded.
    auto path = remote::data_file(kEndsFile);
    if (!path) return held;
    auto saved = runs().lock();
    for (auto& e : load_ends(*path)) {
        if (e.run && saved) (*saved)->insert_or_assign({e.host, e.id}, std::move(*e.run));
        (*held)->items.push_back(End{.host = std::move(e.host), .id = std::move(e.id), .tries = e.tries});
    }
    return held;
}

bool end_id_ok(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        if (!text::is_ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

const std::string& run_id() {
    static const std::string id = std::to_string(::getpid()) + "-" + std::to_string(now_ms());
    return id;
}

std::vector<SavedEnd> load_ends(const fs::path& path) {
    auto bytes = state_file::read_bytes(path, kFileMax);
    if (!bytes || !*bytes) return {};
    auto doc = parse_json(**bytes);
    if (!doc || !doc->is_array()) return {};
    std::vector<SavedEnd> all;
    for (const auto& item : *doc) {
        auto one = saved_end_of(item);
        if (!one) return {};
        all.push_back(std::move(*one));
    }
    std::vector<SavedEnd> kept;
    for (auto& e : all) {
        if (kept.size() >= kMaxEnds) break;
        if (!remote::alias_ok(e.host) || !end_id_ok(e.id) || e.tries >= kMaxTries) continue;
        if (e.run && (e.run->alias != e.host || !e.run->valid())) continue;
        kept.push_back(std::move(e));
    }
    return kept;
}

void save_queue(const Ends& entries) {
    std::vector<SavedEnd> records;
    {
        auto held = runs().lock();
        if (!held) return;
        for (const auto& e : entries) {
            auto it = (*held)->find({e.host, e.id});
            records.push_back(SavedEnd{.host = e.host, .id = e.id, .tries = e.tries,
                                       .run = it == (*held)->end() ? std::nullopt : std::optional(it->second)});
        }
    }
    auto path = remote::data_file(kEndsFile);
    if (!path) return;
    if (records.empty()) {
        std::error_code ec;
        fs::remove(*path, ec);
        return;
    }
    Json doc = Json::array();
    for (const auto& r : records) doc.push_back(saved_json(r));
    if (auto written = state_file::write_json(*path, doc); !written)
        std::fprintf(stderr, "hygiene: the pending host ends could not be saved: %s\n",
                     written.error().message.c_str());
}

void forget_end_run(const std::string& host, const std::string& id) {
    if (auto held = runs().lock()) (*held)->erase({host, id});
}

std::optional<remote::HostRun> saved_run(const std::string& host, const std::string& id) {
    auto held = runs().lock();
    if (!held) return std::nullopt;
    auto it = (*held)->find({host, id});
    if (it == (*held)->end()) return std::nullopt;
    return it->second;
}

void end_session(const std::string& host, const std::string& id, const std::optional<remote::HostRun>& run) {
    if (!remote::alias_ok(host)) return;
    auto ran = remote::run(host, remote::end_script(id), 15s);
    if (ran && ran->ok) return;
    queue_end(host, id, run);
}

void queue_end(const std::string& host, const std::string& id, const std::optional<remote::HostRun>& run) {
    if (!remote::alias_ok(host) || !end_id_ok(id)) return;
    auto held = lock_ends();
    if (!held) return;
    Ends& items = (*held)->items;
    for (const auto& e : items) {
        if (e.host == host && e.id == id) return;
    }
    if (items.size() >= kMaxEnds) items.erase(items.begin());
    items.push_back(End{.host = host, .id = id, .tries = 0});
    if (auto saved = runs().lock()) {
        if (run && run->alias == host) {
            (*saved)->insert_or_assign({host, id}, *run);
        } else {
            (*saved)->erase({host, id});
        }
    }
    save_queue(items);
}

void cancel_end(const std::string& host, const std::string& id) {
    auto held = lock_ends();
    if (!held) return;
    Ends& items = (*held)->items;
    const auto before = items.size();
    std::erase_if(items, [&](const End& e) { return e.host == host && e.id == id; });
    forget_end_run(host, id);
    if (items.size() != before) save_queue(items);
}

PidFile read_pid_file(const fs::path& path) {
    auto bytes = state_file::read_bytes(path, kFileMax);
    if (!bytes || !*bytes) return {};
    auto doc = parse_json(**bytes);
    if (!doc || !doc->is_object()) return {};
    auto run = string_member(*doc, "run");
    auto pids = doc->find("pids");
    if (!run || pids == doc->end() || !pids->is_array()) return {};
    PidFile out{.run = std::move(*run), .pids = {}};
    for (const auto& item : *pids) {
        if (!item.is_object()) return {};
        auto pid = item.find("pid");
        auto start = string_member(item, "start");
        auto session = string_member(item, "session");
        if (pid == item.end() || !pid->is_number_unsigned() || pid->get<std::uint64_t>() > UINT32_MAX || !start ||
            !session)
            return {};
        out.pids.push_back(PidRec{.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>()),
                                  .start = std::move(*start), .session = std::move(*session)});
    }
    return out;
}

void write_pid_file(const fs::path& path, const PidFile& file) {
    Json pids = Json::array();
    for (const auto& r : file.pids) {
        Json one = Json::object();
        one["pid"] = r.pid;
        one["start"] = r.start;
        one["session"] = r.session;
        pids.push_back(std::move(one));
    }
    Json doc = Json::object();
    doc["run"] = file.run;
    doc["pids"] = std::move(pids);
    (void)state_file::write_atomic(path, doc.dump());
}

namespace testing {

void reset_records() {
    if (auto held = queue().lock()) {
        (*held)->items.clear();
        (*held)->loaded = false;
    }
    if (auto saved = runs().lock()) (*saved)->clear();
}

}  // namespace testing

}  // namespace corvex::hygiene
