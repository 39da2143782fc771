/*
 * Reads decisions, drafts and review suggestions in two stages: a listing judges an entry by its
 * kind, size and link flag, and `read_plain` then fetches its bytes. `read_repo` lets
 * `list_folder` append to two shared arrays, accepted decisions first and drafts after them. A
 * file that cannot be shown is named in `skipped`, while a failed listing of the decisions folder
 * turns the whole answer into a reason. `read_review` answers null for whatever stands in its way.
 */
#include "decisions/repo.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "platform/nofollow.hpp"

namespace corvex::decisions {
namespace {

std::optional<hostfs::Entry> repo_entry(const std::vector<hostfs::Entry>& entries, std::string_view name) {
    for (const auto& e : entries)
        if (e.name == name) return e;
    return std::nullopt;
}

}  // namespace

std::string listing_reason(std::string_view error) {
    const std::string clean = utf8::lossy(error);
    std::string kept;
    std::size_t pos = 0;
    while (auto c = utf8::next(clean, pos))
        if (!utf8::is_control(*c)) utf8::append(kept, *c);
    // Trimmed only after the control characters are gone, since one at the edge would keep the
    // blanks behind it from being trimmed.
    return utf8::first_chars(utf8::trim(kept), kListReasonMax);
}

std::string root_text(std::string_view root) {
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    // `/work/app//` gives `/work/app` and `/` gives empty text, so that a joined path starts with
    // one slash. `read_plain` and `read_review` put the "/" back where they need the root itself.
    return std::string(root);
}

std::string drafts_of(std::string_view root) { return root_text(root) + "/.corvex/decisions/drafts"; }

bool decision_name(std::string_view name) {
    // `.toml` alone has five bytes but is refused for its leading dot, so the shortest name that
    // passes is like `a.toml`.
    return name.size() >= 5 && name.ends_with(".toml") && !name.starts_with('.');
}

std::optional<std::string> read_plain(const hostfs::At& at, std::string_view root,
                                      const std::vector<std::string>& components, std::string_view name,
                                      std::uint64_t limit) {
    const std::string base = root_text(root);
    if (at.here()) {
        // Opened level by level without following links, so an entry swapped
        // for a link after the listing is not read through it.
        auto read = nofollow::read_beneath(base.empty() ? std::string("/") : base, components, name, limit);
        if (!read) return std::nullopt;
        return std::move(*read);
    }
    std::string path = base;
    for (const auto& c : components) path += "/" + c;
    path += "/";
    path += name;
    auto read = at.read_all(path, limit);
    if (!read) return std::nullopt;
    return std::move(*read);
}

bool plain_dir(const hostfs::At& at, std::string_view folder, std::string_view name) {
    auto listed = at.list(std::string(folder));
    // A folder that cannot be listed counts as not holding the entry.
    if (!listed) return false;
    auto e = repo_entry(*listed, name);
    return e && e->dir && !e->link;
}

std::optional<std::string> list_folder(const hostfs::At& at, std::string_view root, std::string_view folder,
                                       bool drafts, Json& files, Json& skipped) {
    auto listed = at.list(std::string(folder));
    if (!listed) return listed.error().message;
    std::vector<hostfs::Entry> kept;
    for (auto& e : *listed)
        if (decision_name(e.name)) kept.push_back(std::move(e));
    // Sorted before the cut, so which 300 names are kept does not depend on the order of the
    // listing.
    std::sort(kept.begin(), kept.end(), [](const hostfs::Entry& a, const hostfs::Entry& b) { return a.name < b.name; });
    if (kept.size() > kEntriesMax) kept.resize(kEntriesMax);

    std::vector<std::string> components{".corvex", "decisions"};
    if (drafts) components.emplace_back("drafts");
    for (const auto& e : kept) {
        // The prefix tells a skipped draft from a skipped accepted decision of the same file name.
        const std::string skipped_name = drafts ? "drafts/" + e.name : e.name;
        // Judged from the listing alone, so an oversized file or a link costs no read.
        if (e.link || !e.file || e.dir || e.size > kDecisionMax) {
            skipped.push_back(skipped_name);
            continue;
        }
        auto text = read_plain(at, root, components, e.name, kDecisionMax);
        // Ill-formed UTF-8 is kept out of the answer because the JSON library throws when it
        // serialises such a string.
        if (!text || !utf8::valid(*text)) {
            skipped.push_back(skipped_name);
            continue;
        }
        Json record = Json::object();
        record["name"] = e.name;
        record["text"] = std::move(*text);
        if (drafts) record["draft"] = true;
        files.push_back(std::move(record));
    }
    return std::nullopt;
}

Json read_repo(const hostfs::At& at, std::string_view root) {
    const std::string base = root_text(root);
    if (auto there = at.folder(std::string(root)); !there)
        return Json{{"ok", false}, {"reason", there.error().message}};
    const std::string folder = base + "/.corvex/decisions";
    Json files = Json::array();
    Json skipped = Json::array();
    // A project without a decisions folder is an ordinary case: ok, with both arrays empty.
    if (!at.stat(folder).dir) return Json{{"ok", true}, {"files", files}, {"skipped", skipped}};
    if (auto failed = list_folder(at, root, folder, false, files, skipped))
        return Json{{"ok", false}, {"reason", listing_reason(*failed)}};
    // A broken drafts folder only hides the drafts.
    if (plain_dir(at, folder, "drafts")) (void)list_folder(at, root, drafts_of(root), true, files, skipped);
    return Json{{"ok", true}, {"files", std::move(files)}, {"skipped", std::move(skipped)}};
}

Json read_review(const hostfs::At& at, std::string_view root) {
    const std::string base = root_text(root);
    // Both levels are checked because a link at either would lead the listing below elsewhere. The
    // second is looked at only when the first is a plain folder.
    if (!plain_dir(at, base.empty() ? "/" : base, ".corvex") || !plain_dir(at, base + "/.corvex", "decisions-review"))
        return nullptr;
    auto listed = at.list(base + "/.corvex/decisions-review");
    if (!listed) return nullptr;
    auto e = repo_entry(*listed, "suggested.json");
    // An entry that is missing, a link, a folder or above 524288 bytes ends here, before its
    // content is asked for.
    if (!e || !e->file || e->dir || e->link || e->size > kReviewMax) return nullptr;
    auto text = read_plain(at, root, {".corvex", "decisions-review"}, "suggested.json", kReviewMax);
    if (!text || !utf8::valid(*text)) return nullptr;
    return Json{{"text", std::move(*text)}};
}

}  // namespace corvex::decisions
