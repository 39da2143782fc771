/*
 * Compares the worktree with a target tree and sorts the differing paths into those to move and
 * those to leave. preview() looks up the session's folder and point, snapshots the worktree as a
 * tree, and hands both trees to plan(), which asks git for the raw differences and then checks
 * paths against the disk. with_op() wraps such work so that cancel() can reach its flag.
 */
#include "rewind/preview.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "hostfs/hostfs.hpp"
#include "review/reject.hpp"
#include "rewind/remember.hpp"

namespace corvex::rewind {
namespace {

std::vector<std::string> preview_split_nul(const std::string& bytes) { return text::split_nul(utf8::lossy(bytes)); }

bool preview_lstat_exists(const fs::path& p, bool* is_link = nullptr) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (is_link) *is_link = S_ISLNK(st.st_mode);
    return true;
}

}  // namespace

Result<Plan> plan(const Op& op, const fs::path& folder, const std::string& present, const std::string& target) {
    Plan out;
    if (present == target) return out;
    TRY(auto raw, op.git_env(folder, {"diff-tree", "-r", "-z", "--no-renames", "--raw", present, target}));
    const auto pieces = preview_split_nul(raw);
    std::vector<Change> changes;
    // With -z the output alternates header and path, and --no-renames keeps it at one path per
    // entry. A header of ":100644 000000", two ids and "D" gives old mode 100644, new mode 000000
    // and status D, a removal.
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
        std::string_view header = pieces[i];
        while (header.starts_with(":")) header.remove_prefix(1);
        std::vector<std::string> f;
        std::size_t pos = 0;
        while (true) {
            const std::size_t sp = header.find(' ', pos);
            f.emplace_back(header.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
            if (sp == std::string_view::npos) break;
            pos = sp + 1;
        }
        f.resize(std::max<std::size_t>(f.size(), 5));
        Change c{pieces[i + 1], f[0], f[1], f[2], f[3], f[4].empty() ? "M" : std::string(1, f[4].front())};
        changes.push_back(std::move(c));
    }
    // Gathered before the main loop because an addition can be listed ahead of the removal it must
    // be matched with.
    std::vector<std::string> removals;
    for (const auto& c : changes)
        if (c.new_mode == "000000") removals.push_back(c.path);
    for (auto& c : changes) {
        if (c.old_mode == "160000" || c.new_mode == "160000") {
            out.left.push_back(c.path);
            continue;
        }
        // Tests the parent folders only: for "a/b/c", first "a" and then "a/b". A write below a
        // linked folder could land outside the worktree.
        bool through_link = false;
        fs::path reached = folder;
        std::size_t pos = 0;
        while (true) {
            const std::size_t slash = c.path.find('/', pos);
            if (slash == std::string::npos) break;
            reached /= c.path.substr(pos, slash - pos);
            bool link = false;
            if (preview_lstat_exists(reached, &link) && link) {
                through_link = true;
                break;
            }
            pos = slash + 1;
        }
        if (through_link) {
            out.left.push_back(c.path);
            continue;
        }
        TRY(const fs::path full, review::inside(folder, c.path));
        // On a file system that ignores case, going from "Readme" to "README" shows as a removal
        // and an addition, and lstat finds the old file under the new name. The addition is still
        // planned when both names resolve to the same entry.
        if (c.status == "A" && preview_lstat_exists(full)) {
            bool same = false;
            const std::string lower = text::lower_ascii(c.path);
            for (const auto& r : removals) {
                if (text::lower_ascii(r) != lower) continue;
                auto other = review::inside(folder, r);
                if (other && same_entry(full, *other)) same = true;
            }
            if (!same) {
                out.left.push_back(c.path);
                continue;
            }
        }
        out.planned.emplace_back(std::move(c), full);
    }
    return out;
}

Result<Json> preview(const std::string& session, std::uint32_t n, const Flag& flag) {
    const Op op(flag, spans().going_back);
    TRY(const Place at, place(session));
    TRY(const TreeOf point, tree_of(at.book, false, n));
    const auto here = *hostfs::At::of(std::nullopt);
    const auto busy = review::worktree_busy(here, at.root, session);
    TRY(const std::string present, snap(op, at.root));
    TRY(const Plan p, plan(op, at.root, present, point.tree));
    bool moved = false;
    // A point without a recorded HEAD reports no move; one with it reports a move also when HEAD
    // cannot be read now.
    if (point.head) moved = head(op, at.root) != point.head;
    Json files = Json::array();
    for (const auto& [c, full] : p.planned) {
        Json f = Json::object();
        f["path"] = c.path;
        f["status"] = c.status;
        files.push_back(std::move(f));
    }
    Json out = Json::object();
    out["files"] = std::move(files);
    out["left"] = p.left;
    out["head_moved"] = moved;
    out["busy"] = busy ? Json(*busy) : Json(nullptr);
    return out;
}

Result<Json> with_op(const std::string& op_id, const std::function<Result<Json>(const Flag&)>& work) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The table is locked for the insertion and the removal but not during the work, or cancel()
    // would wait until the operation ended.
    if (auto table = running().lock()) (**table)[op_id] = flag;
    auto result = work(flag);
    if (auto table = running().lock()) (*table)->erase(op_id);
    return result;
}

}  // namespace corvex::rewind
