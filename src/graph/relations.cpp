#include "graph/relations.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/account_scope.hpp"
#include "cloud/cloud_run.hpp"
#include "graph/reader.hpp"

namespace corvex::graph {
namespace {

using Clock = account_scope::Clock;
constexpr std::chrono::seconds kFreshFor{30};

Clock::time_point now() { return account_scope::Cache<Json>::now(); }

class Kept {
public:
    std::optional<Json> fresh(const std::string& key) {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(key);
        if (it == m_entries.end() || !servable(it->second, now())) return std::nullopt;
        return it->second.doc;
    }

    void keep(std::uint64_t epoch, const std::string& key, const Json& doc) {
        std::lock_guard lock(m_mutex);
        if (!account_scope::current(epoch)) return;
        const auto t = now();
        std::erase_if(m_entries, [&](const auto& item) { return !servable(item.second, t); });
        if (m_entries.size() >= kCacheMax && !m_entries.contains(key)) {
            auto oldest = m_entries.begin();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (it->second.at < oldest->second.at) oldest = it;
            }
            m_entries.erase(oldest);
        }
        m_entries.insert_or_assign(key, Entry{doc, t, epoch});
    }

    void forget(std::uint64_t epoch) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_entries, [&](const auto& item) { return item.second.epoch == epoch; });
    }

    std::size_t size() {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }
    bool holds(const std::string& key) {
        std::lock_guard lock(m_mutex);
        return m_entries.contains(key);
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

private:
    struct Entry {
        Json doc;
        Clock::time_point at;
        std::uint64_t epoch = 0;
    };
    static bool servable(const Entry& e, Clock::time_point t) {
        return account_scope::current(e.epoch) &&
               std::chrono::duration_cast<std::chrono::seconds>(t - e.at) < kFreshFor;
    }

    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

Kept& cache() {
    static Kept kept;
    return kept;
}

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > kIdMaxBytes || id.front() == '-') return false;
    std::size_t pos = 0;
    while (auto c = utf8::next(id, pos)) {
        if (utf8::is_control(*c)) return false;
    }
    return true;
}

Json load(const hostfs::At& at, const std::string& folder, const std::string& id, std::uint8_t depth) {
    const auto args = hostfs::cv::knowledge_related(id, depth);
    if (at.here()) {
        auto ran = cloud::run_argv(args, folder);
        if (!ran) return fail(ran.error());
        return parse(ran->success, ran->out, ran->err, id);
    }
    auto ran = at.corvex(folder, args);
    if (!ran) return fail(ran.error().message);
    return parse(ran->code == 0, utf8::lossy(ran->out), ran->err, id);
}

}  // namespace

std::uint8_t clamp_depth(std::uint8_t depth) { return depth == 0 ? 1 : depth > 3 ? 3 : depth; }

Json related(const hostfs::At& at, const std::string& folder, const std::string& raw_id, std::uint8_t raw_depth,
             bool force) {
    const std::string id(utf8::trim(raw_id));
    if (auto there = at.folder(folder); !there) return fail(there.error().message);
    if (!valid_id(id)) return fail("Not a knowledge id (category/key).");
    const std::uint8_t depth = clamp_depth(raw_depth);
    const std::string key = at.alias().value_or("") + "\n" + folder + "\n" + id + "\n" + std::to_string(depth);
    if (!force) {
        if (auto kept = cache().fresh(key)) return std::move(*kept);
    }
    Json empty = Json::object();
    empty["nodes"] = Json::array();
    empty["edges"] = Json::array();
    auto read = account_scope::read<Json>([&] { return load(at, folder, id, depth); }, account_scope::changed(empty));
    if (read.fresh && read.value.is_object()) {
        auto ok = read.value.find("ok");
        if (ok != read.value.end() && ok->is_boolean() && ok->get<bool>()) cache().keep(read.epoch, key, read.value);
    }
    return std::move(read.value);
}

void forget(std::uint64_t epoch) { cache().forget(epoch); }

namespace testing {
void keep(std::uint64_t epoch, const std::string& key, const Json& doc) { cache().keep(epoch, key, doc); }
std::size_t cache_size() { return cache().size(); }
bool cached(const std::string& key) { return cache().holds(key); }
void clear() { cache().clear(); }
}  // namespace testing

}  // namespace corvex::graph
