#include "code/tree.hpp"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "code/paths.hpp"

namespace corvex::code {

namespace {

// One copy per path: a listing can hold 100,000 of them.
std::vector<std::string> tree_nul_paths(std::string_view out) {
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\0')) + 1);
    while (!out.empty()) {
        const std::size_t end = std::min(out.find('\0'), out.size());
        if (end > 0) paths.push_back(utf8::lossy(out.substr(0, end)));
        out.remove_prefix(std::min(end + 1, out.size()));
    }
    return paths;
}

bool tree_skipped_folder(std::string_view name) {
    static constexpr std::string_view kNever[] = {"dist", "venv", "build", "target", "__pycache__", "node_modules"};
    return name.starts_with('.') || std::find(std::begin(kNever), std::end(kNever), name) != std::end(kNever);
}

Json tree_answer(std::vector<std::string> files, bool truncated, std::string_view source) {
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(files.size());
    for (std::string& file : files) list.push_back(std::move(file));
    Json o = Json::object();
    o["files"] = std::move(list);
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
    // The folder's own relative text, worked out once: a plain name joined to
    // a folder inside the project is inside it too, so only odd names (a host
    // may send any) take the whole check per file.
    std::optional<std::string> base;
    if (within(folder, project)) {
        const fs::path rel = folder.lexically_relative(project);
        base = rel == "." ? std::string() : s(rel) + "/";
    }
    for (const hostfs::Entry& entry : *entries) {
        if (files.size() >= kTreeMax) return true;
        if (entry.link) continue;
        if (entry.dir) {
            if (tree_skipped_folder(entry.name)) continue;
            if (walk(at, project, folder / entry.name, files, depth + 1)) return true;
        } else if (entry.file) {
            if (entry.name == ".DS_Store") continue;
            const bool plain = !entry.name.empty() && entry.name != "." && entry.name != ".." &&
                               entry.name.find('/') == std::string::npos;
            std::string rel;
            if (plain && base) {
                rel = *base + entry.name;
            } else {
                const fs::path full = folder / entry.name;
                if (!within(full, project)) continue;
                rel = s(full.lexically_relative(project));
            }
            std::replace(rel.begin(), rel.end(), '\\', '/');
            files.push_back(std::move(rel));
        }
    }
    return false;
}

Result<Json> tree(const hostfs::At& at, std::string_view folder_text) {
    TRY(fs::path root, root_of(at, folder_text));
    // git reads the whole work tree for each listing: the deleted files are
    // asked for beside the listing rather than after it, and read only when
    // the listing answered, so the answer is the same in about half the time.
    std::optional<std::string> deleted;
    std::jthread asking([&deleted, &at, &root]() noexcept {
        try {
            deleted = git(at, root, {"ls-files", "-z", "--deleted"});
        } catch (...) {
            deleted.reset();
        }
    });
    auto out = git(at, root, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
    asking.join();
    if (out) {
        std::vector<std::string> files = tree_nul_paths(*out);
        // Tracked files come sorted; only untracked ones make a sort needed.
        if (!std::is_sorted(files.begin(), files.end())) std::sort(files.begin(), files.end());
        files.erase(std::unique(files.begin(), files.end()), files.end());
        if (deleted) {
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
