#include "hostfs/list_dir.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "hostfs/link.hpp"

namespace corvex::hostfs {
namespace {

constexpr std::size_t kListedMax = 500;

}  // namespace

Result<Json> list_dir(const At& at, const std::string& folder) {
    if (at.here()) return fail("not a folder");
    const Meta meta = at.stat(folder);
    if (!meta.exists || !meta.dir) return fail("not a folder");
    const fs::path real = meta.real.empty() ? fs::path(folder) : fs::path(meta.real);
    TRY(auto entries, at.list(real));
    std::vector<std::string> names;
    for (auto& e : entries) {
        if (!e.dir || e.name.starts_with(".") || e.name.ends_with(".app")) continue;
        names.push_back(std::move(e.name));
    }
    std::vector<fs::path> asked;
    asked.reserve(names.size() + 1);
    for (const auto& n : names) asked.push_back(real / n / ".git");
    asked.push_back(real / ".git");
    const std::vector<Meta> found = at.stat_many(asked);
    struct Dir {
        std::string key;
        std::string name;
        bool git;
    };
    std::vector<Dir> dirs;
    for (std::size_t i = 0; i < names.size() && i < found.size(); ++i)
        dirs.push_back({utf8::lower(names[i]), names[i], found[i].exists});
    std::stable_sort(dirs.begin(), dirs.end(), [](const Dir& a, const Dir& b) { return a.key < b.key; });
    if (dirs.size() > kListedMax) dirs.resize(kListedMax);
    const bool git = found.size() == asked.size() && found.back().exists;

    Json parent = nullptr;
    if (real.has_parent_path() && real.parent_path() != real) {
        const auto home = hostfs::home(*at.alias());
        if (!home || real != fs::path(*home) / "src") parent = real.parent_path().string();
    }
    Json out = Json::object();
    out["path"] = real.string();
    out["parent"] = parent;
    out["git"] = git;
    out["dirs"] = Json::array();
    for (const auto& d : dirs) out["dirs"].push_back(Json{{"name", d.name}, {"git", d.git}});
    return out;
}


}  // namespace corvex::hostfs
