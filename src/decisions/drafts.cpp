/*
 * Saves a proposed decision as a new draft once its id, its size and the id inside its text have
 * been checked. `save_draft` then takes one of two routes: on this computer a single no-follow
 * write checks the folders as it walks them, on a host a chain of listings looks for conflicts
 * ahead of a create-only write. Both routes use the same helpers for a taken id and a refused
 * folder, so the sentences do not depend on where the project lives.
 */
#include "decisions/drafts.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "decisions/repo.hpp"
#include "platform/nofollow.hpp"

namespace corvex::decisions {
namespace {

constexpr std::string_view kDraftLabel = "The draft";
constexpr std::string_view kDecisionsFolder = ".corvex/decisions";
constexpr std::string_view kDraftsFolder = ".corvex/decisions/drafts";
// The order matters: refusals count folders along this array, 0 for `.corvex`, 1 for `decisions`
// and 2 for `drafts`.
const std::array<std::string, 3> kDraftParents{".corvex", "decisions", "drafts"};

std::string draft_taken(std::string_view folder, std::string_view file) {
    return std::string(folder) + "/" + std::string(file) + " is already there. Pick another id.";
}

std::string draft_refused_at(std::size_t step) {
    return nofollow::Refused::sentence(nofollow::Refused::component(step), kDraftParents, kDraftLabel);
}

Json draft_saved(std::string_view file) {
    return Json{{"ok", true}, {"path", std::string(kDraftsFolder) + "/" + std::string(file)}};
}

std::optional<hostfs::Entry> draft_entry(const std::vector<hostfs::Entry>& entries, std::string_view name) {
    for (const auto& e : entries)
        if (e.name == name) return e;
    return std::nullopt;
}

bool draft_plain_folder(const hostfs::Entry& e) { return e.dir && !e.link; }

Result<Json> save_here(std::string_view root, const std::string& file, std::string_view text) {
    // Set by the check below, so that the refusal can name the folder in which the id was found.
    bool in_decisions = false;
    nofollow::WriteOptions options;
    options.mode = 0644;
    options.folder_mode = 0755;
    options.replace = nofollow::Replace::No;
    // An accepted decision of this id is looked for once the walk stands in
    // the decisions folder, without following a link at the name.
    options.check = [&](std::size_t step, const std::filesystem::path& reached) -> std::optional<nofollow::Refused> {
        // At step 2 `.corvex` and `decisions` have been entered and `drafts` comes next, so
        // `reached` is where accepted decisions lie.
        if (step == 2 && nofollow::there(reached, file)) {
            in_decisions = true;
            return nofollow::Refused::exists();
        }
        return std::nullopt;
    };
    const std::string base = root_text(root);
    // `root_text` turns "/" into empty text, so the file system's root is put back here.
    auto wrote = nofollow::write_beneath(base.empty() ? std::string("/") : base, kDraftParents, file, text, options);
    if (wrote) return draft_saved(file);
    if (wrote.error().kind == nofollow::Refused::Kind::Exists)
        return fail(draft_taken(in_decisions ? kDecisionsFolder : kDraftsFolder, file));
    return fail(nofollow::Refused::sentence(wrote.error(), kDraftParents, kDraftLabel));
}

// On a host the same conditions are found by listing; the write itself is
// create-only, so a draft made after the listings (or one a failed listing
// hid) is refused, never replaced.
Result<Json> save_on_host(const hostfs::At& at, std::string_view root, const std::string& file,
                          std::string_view text) {
    const std::string base = root_text(root);
    // The way out whenever a folder is missing or a listing fails: neither proves a conflict, and
    // the create decides.
    const auto write = [&]() -> Result<Json> {
        auto made = at.create(drafts_of(root) + "/" + file, text, 0644, true);
        if (made) return draft_saved(file);
        if (made.error().message == hostfs::kAlreadyThere) return fail(draft_taken(kDraftsFolder, file));
        return std::unexpected(std::move(made).error());
    };
    auto top = at.list(base);
    if (!top) return write();
    auto corvex = draft_entry(*top, ".corvex");
    if (!corvex) return write();
    // Something that is a file or a link stands where the folder belongs. It is refused here,
    // before any path through it is listed or written.
    if (!draft_plain_folder(*corvex)) return fail(draft_refused_at(0));

    auto inner = at.list(base + "/.corvex");
    if (!inner) return write();
    auto decisions = draft_entry(*inner, "decisions");
    if (!decisions) return write();
    if (!draft_plain_folder(*decisions)) return fail(draft_refused_at(1));

    auto accepted = at.list(base + "/.corvex/decisions");
    if (!accepted) return write();
    if (draft_entry(*accepted, file)) return fail(draft_taken(kDecisionsFolder, file));
    auto drafts = draft_entry(*accepted, "drafts");
    if (!drafts) return write();
    if (!draft_plain_folder(*drafts)) return fail(draft_refused_at(2));

    if (auto listed = at.list(drafts_of(root)); listed && draft_entry(*listed, file))
        return fail(draft_taken(kDraftsFolder, file));
    return write();
}

}  // namespace

bool valid_draft_id(std::string_view id) {
    // Five bytes are the prefix and one more character, so the `substr` below has at least one to
    // look at.
    if (id.size() < 5 || id.size() > 80 || !id.starts_with("dec-")) return false;
    bool word = false;  // inside a word: a hyphen may follow
    for (char c : id.substr(4)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word = true;
        } else if (c == '-' && word) {
            // A hyphen needs a word before it: `dec-a--b` fails at its second hyphen and `dec--a`
            // at once.
            word = false;
        } else {
            return false;
        }
    }
    // Still false after a closing hyphen, which refuses `dec-ab-`.
    return word;
}

bool carries_id(std::string_view text, std::string_view id) {
    // `save_draft` validates the id first, so it holds no quote or backslash that would need
    // escaping inside the quotes.
    const std::string wanted = "id = \"" + std::string(id) + "\"";
    std::size_t start = 0;
    // `start` may equal the size after a closing line feed; that last line is empty and matches
    // nothing.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (utf8::trim(line) == wanted) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

Result<Json> save_draft(const hostfs::At& at, std::string_view root, std::string_view id, std::string_view text) {
    if (!valid_draft_id(id)) return fail("The id must start with dec- and use lowercase words joined by hyphens.");
    if (text.size() > kDraftMax) return fail("The draft is too long.");
    if (!carries_id(text, id)) return fail("The draft does not carry its id.");
    // Comes after the checks on the arguments, so a bad id or text is refused without touching the
    // place.
    TRY_VOID(at.folder(std::string(root)));
    const std::string file = std::string(id) + ".toml";
    if (at.here()) return save_here(root, file, text);
    return save_on_host(at, root, file, text);
}

}  // namespace corvex::decisions
