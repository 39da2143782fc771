#include "code/tree.hpp"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "code/paths.hpp"

namespace corvex::code {

namespace {

std::vector<std::string> tree_nul_paths(std::string_view out) {
    std::vector<std::string> paths;
    for (std::string& piece : text::split_nul(out)) paths.push_back(utf8::lossy(piece));
    return paths;
}

bool tree_skipped_folder(std::string_view name) {
    static constexpr std::string_view kNever[] = {"dist", "venv", "build", "target", "__pycache__", "node_modules"};
    return name.starts_with('.') || std::find(std::begin(kNever), std::end(kNever), name) != std::end(kNever);
}

Json tree_answer(std::vector<std::string> files, bool truncated, std::string_view source) {
    Json o = Json::object();
    o["files"] = std::move(files);
    o["truncated"] = truncated;
    o["source"] = std::string(source);
    return o;
}

}  // namespace

std::optional<std::string> git(const hostfs::At& at, const fs::path& folder, const std::vector<std::string>& args) {
    auto ran = at.git(fs::path(s(folder)), args);
    if (!ran || ran->code != 0) return std::nullopt;
    return std::move(ran->out);
}

bool walk(const hostfs::At& at, const fs::path& project, const fs::path& folder, std::vector<std::string>& files,
          int depth) {
    if (depth > kWalkDepth) return false;
    auto entries = at.list(folder);
    if (!entries) return false;
    for (const hostfs::Entry& entry : *entries) {
        if (files.size() >= kTreeMax) return true;
        if (entry.link) continue;
        if (entry.dir) {
            if (tree_skipped_folder(entry.name)) continue;
            if (walk(at, project, folder / entry.name, files, depth + 1)) return true;
        } else if (entry.file) {
            if (entry.name == ".DS_Store") continue;
            const fs::path full = folder / entry.name;
            if (!within(full, project)) continue;
            std::string rel = s(full.lexically_relative(project));
            std::replace(rel.begin(), rel.end(), '\\', '/');
            files.push_back(std::move(rel));
        }
    }
    return false;
}

Result<Json> tree(const hostfs::At& at, std::string_view folder_text) {
    TRY(fs::path root, root_of(at, folder_text));
    if (auto out = git(at, root, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"})) {
        std::vector<std::string> files = tree_nul_paths(*out);
        std::sort(files.begin(), files.end());
        files.erase(std::unique(files.begin(), files.end()), files.end());
        if (auto deleted = git(at, root, {"ls-files", "-z", "--deleted"})) {
            const auto gone_list = tree_nul_paths(*deleted);
            if (!gone_list.empty()) {
                const std::unordered_set<std::string> gone(gone_list.begin(), gone_list.end());
                std::erase_if(files, [&](const std::string& f) { return gone.contains(f); });
            }
        }
        const bool truncated = files.size() > kTreeMax;
        if (truncated) files.resize(kTreeMax);
        return tree_answer(std::move(files), truncated, "git");
    }
    std::vector<std::string> files;
    const bool truncated = walk(at, root, root, files, 0);
    std::sort(files.begin(), files.end());
    return tree_answer(std::move(files), truncated, "walk");
}

}  // namespace corvex::code
