#include "hostfs/run_place.hpp"

#include <filesystem>

namespace corvex::run {

namespace fs = std::filesystem;

Result<std::vector<Place::Entry>> HostPlace::list(const std::string& folder) const {
    TRY(auto entries, m_at.list(folder));
    std::vector<Entry> out;
    out.reserve(entries.size());
    for (auto& e : entries) out.push_back({std::move(e.name), e.dir, e.file});
    return out;
}

std::vector<Place::Meta> HostPlace::stat_many(const std::vector<std::string>& paths) const {
    const std::vector<fs::path> asked(paths.begin(), paths.end());
    const auto metas = m_at.stat_many(asked);
    std::vector<Meta> out;
    out.reserve(metas.size());
    for (std::size_t i = 0; i < metas.size() && i < paths.size(); ++i)
        out.push_back({paths[i], metas[i].exists, metas[i].dir});
    return out;
}

Result<std::string> HostPlace::read_all(const std::string& path, std::uint64_t limit) const {
    return m_at.read_all(path, limit);
}

}  // namespace corvex::run
