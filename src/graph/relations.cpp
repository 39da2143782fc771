/*
 * Answers relation requests through a process-wide cache: `related` checks its input, looks for a
 * kept answer, and otherwise runs the companion through `load` inside an account-scoped read,
 * whose epoch decides whether the result may be kept.
 */
#include "graph/relations.hpp"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "cloud/account_scope.hpp"
#include "companion/cloud_run.hpp"
#include "graph/reader.hpp"

namespace corvex::graph {
namespace {

constexpr std::chrono::seconds kFreshFor{30};

// Good answers only; swept at each store and bounded.
account_scope::Cache<Json>& cache() {
    static account_scope::Cache<Json> kept({account_scope::Slot::Graph, &graph::forget}, kCacheMax, kFreshFor);
    return kept;
}

// The id becomes a command argument, where a leading "-" could read as an option. Refusing control
// characters also keeps line feeds out of the id's part of the cache key.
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
        auto ran = instance::run_argv(args, folder);
        if (!ran) return fail(ran.error());
        // A run that ended badly is still parsed, since its output may hold an error document;
        // only a run that gave no result fails above.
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
    // Built from the clamped depth, so depths 0 and 1 share an answer: no alias, "/w", "a/b" and 0
    // give "\n/w\na/b\n1".
    const std::string key = at.alias().value_or("") + "\n" + folder + "\n" + id + "\n" + std::to_string(depth);
    // `force` skips only the lookup; a good answer is still stored below.
    if (!force) {
        if (auto kept = cache().fresh(key, kFreshFor)) return std::move(*kept);
    }
    Json empty = Json::object();
    empty["nodes"] = Json::array();
    empty["edges"] = Json::array();
    auto read = account_scope::read<Json>([&] { return load(at, folder, id, depth); }, account_scope::changed(empty));
    // Failures are not kept, so the next request tries again.
    if (read.fresh && read.value.is_object()) {
        auto ok = read.value.find("ok");
        if (ok != read.value.end() && ok->is_boolean() && ok->get<bool>()) cache().keep(read.epoch, key, read.value);
    }
    return std::move(read.value);
}

void forget(std::uint64_t epoch) { cache().forget(epoch); }

namespace testing {
void keep(std::uint64_t epoch, const std::string& key, const Json& doc) { (void)cache().keep(epoch, key, doc); }
std::size_t cache_size() { return cache().size(); }
bool cached(const std::string& key) { return cache().holds(key); }
void clear() { cache().clear(); }
}  // namespace testing

}  // namespace corvex::graph
