/*
 * Builds the JSON view of one file in a turn: its text before and after, or a sentence saying why
 * it is hidden. file_view tests the git modes first, then asks the Corvex instance about the file
 * on disk, and only then reads both blobs. view_sides puts each text side through view_mask_check,
 * which writes it to a scratch folder and compares what the instance reads back. Those verdicts
 * are cached for the whole process under g_verdicts_mutex. Git reads run in pairs, one on a helper
 * thread that is joined before its result is used.
 */
#include "review/file_view.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/random_token.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/instance_writes.hpp"
#include "platform/nofollow.hpp"
#include "review/reject.hpp"
#include "review/snapshot.hpp"
#include "review/store.hpp"
#include "review/turns.hpp"

namespace corvex::review {
namespace {

constexpr const char* kViewSpecial = "A link or submodule — change it by hand.";
constexpr const char* kViewNotShown = "Corvex does not show this file in this project — accept or reject it as a whole.";
constexpr const char* kViewMasked = "Corvex masks or withholds this file — accept or reject it as a whole.";
constexpr const char* kViewStartCorvex =
    "Start Corvex to see the contents — the review shows only what Corvex lets through. Accept or reject it as a "
    "whole meanwhile.";

// Unavailable means that no verdict was reached, not that the text is masked.
enum class ViewVerdict { Shown, Masked, Unavailable };

std::mutex g_verdicts_mutex;
// The path is part of the key because the check file is written under that path, so the same text
// may fare differently under another name.
std::map<std::pair<std::string, std::uint64_t>, ViewVerdict> g_verdicts;  // guarded by g_verdicts_mutex

// FNV-1a over the length and the bytes.
std::uint64_t view_hash(std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    };
    // The length goes in first, low byte first: a text of 5 bytes mixes in 5, seven zeros and then
    // its bytes.
    const std::uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(n >> (8 * i)));
    for (char c : text) mix(static_cast<unsigned char>(c));
    return h;
}

// In a git tree, mode 120000 is a symbolic link and 160000 a submodule; neither has file text to
// compare. A missing entry is not special.
bool view_special(const std::optional<TreeEntry>& e) { return e && (e->mode == "120000" || e->mode == "160000"); }

// Decides whether the instance lets this text through under this path. Each failure on the way,
// from finding the store to writing the file, gives Unavailable, so unchecked text is not shown.
ViewVerdict view_mask_check(const std::string& path, const std::string& text) {
    const auto key = std::make_pair(path, view_hash(text));
    {
        // A busy cache counts as a miss: the check is simply run again and nobody waits here.
        std::unique_lock lock(g_verdicts_mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            auto it = g_verdicts.find(key);
            if (it != g_verdicts.end()) return it->second;
        }
    }
    auto store = dir();
    if (!store) return ViewVerdict::Unavailable;
    // The random folder keeps simultaneous checks apart, and the file's own relative path is
    // rebuilt below it so that the instance sees its real name.
    const fs::path check = *store / "check" / random_token();
    auto parts = inside_parts(path);
    if (!parts) return ViewVerdict::Unavailable;
    fs::path file = check;
    for (const auto& part : *parts) file /= part;
    ViewVerdict verdict = ViewVerdict::Unavailable;
    if (nofollow::make_folders(file.parent_path(), 0700) && private_file(file, text)) {
        const Asked asked = ask_instance(file, check);
        if (asked.kind == Asked::Kind::Refused) {
            verdict = ViewVerdict::Masked;
        } else if (asked.kind == Asked::Kind::Answered) {
            // The text must come back verbatim, except for white space at its end: "A=1\n" is
            // sought as "A=1", so an answer of "A=***" means Masked. Text of white space alone has
            // nothing to hide and is Shown.
            std::string_view trimmed = text;
            while (!trimmed.empty() && text::is_ascii_space(trimmed.back())) trimmed.remove_suffix(1);
            verdict = trimmed.empty() || asked.text.find(trimmed) != std::string::npos ? ViewVerdict::Shown
                                                                                       : ViewVerdict::Masked;
        }
    }
    // The scratch copy holds the plain text, so it is removed whatever the verdict; a failed
    // removal does not change the result.
    std::error_code ignored;
    fs::remove_all(check, ignored);
    // Unavailable is not cached, so the next view asks again once Corvex is running.
    if (verdict != ViewVerdict::Unavailable) {
        std::unique_lock lock(g_verdicts_mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            // No order of use is kept, so an overfull cache is emptied whole; lost verdicts are
            // worked out again.
            if (g_verdicts.size() > kMaxVerdicts) g_verdicts.clear();
            g_verdicts[key] = verdict;
        }
    }
    return verdict;
}

}  // namespace

bool withheld_by_name(const std::string& path) {
    // Only the last component counts, in lower case: "conf/.ENV.local" is withheld, but a file in
    // a folder named ".env" is not withheld for that.
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    name = text::lower_ascii(name);
    if (name == ".env" || name.starts_with(".env.")) return true;
    for (const char* ext : {".pem", ".key", ".p12", ".pfx", ".keystore", ".jks", ".asc"})
        if (name.ends_with(ext)) return true;
    // As these are prefixes, id_rsa.pub is withheld as well.
    for (const char* prefix : {"id_rsa", "id_ed25519", "id_ecdsa"})
        if (name.starts_with(prefix)) return true;
    for (const char* exact : {".npmrc", ".netrc", ".pypirc", "credentials", "credentials.json", "secrets.json",
                              ".htpasswd"})
        if (name == exact) return true;
    return false;
}

Result<Side> blob_for_view(const hostfs::At& at, const fs::path& root, const std::string& tree,
                           const std::string& path) {
    TRY(auto e, entry(at, root, tree, path));
    if (!e) return Side{Side::Absent{}};
    // The size in the tree entry spares reading a large blob. An entry without a size is read, and
    // side_value applies the limit afterwards.
    if (e->size && *e->size > kViewLimit) return Side{Side::TooLarge{*e->size}};
    TRY(auto bytes, git_idx(at, root, {"cat-file", "blob", e->object}, std::nullopt));
    return Side{std::move(bytes)};
}

// The variant tells the caller what is left to do: Json is a finished value without file text,
// while a string is text that must still pass the mask check.
std::variant<Json, std::string> side_value(const Side& side) {
    if (std::holds_alternative<Side::Absent>(side.value)) return Json(nullptr);
    if (const auto* big = std::get_if<Side::TooLarge>(&side.value))
        return Json{{"too_large", true}, {"size", big->size}};
    const auto& bytes = std::get<std::string>(side.value);
    if (bytes.size() > kViewLimit) return Json{{"too_large", true}, {"size", bytes.size()}};
    if (bytes.find('\0') != std::string::npos || !utf8::valid(bytes))
        return Json{{"binary", true}, {"size", bytes.size()}};
    return bytes;
}

// Hides both sides if either may not be shown, since one side alone could reveal what the other
// withholds. Masked outranks Unavailable: starting Corvex would not make a masked file visible.
std::variant<std::pair<Json, Json>, std::string> view_sides(const std::string& path, const Side& before,
                                                            const Side& after) {
    const auto b = side_value(before);
    const auto a = side_value(after);
    bool masked = false;
    bool unavailable = false;
    for (const auto* v : {&b, &a}) {
        const auto* text = std::get_if<std::string>(v);
        // An absent, oversized or binary side carries at most a size, so there is no text to
        // check.
        if (!text) continue;
        if (withheld_by_name(path)) {
            masked = true;
            continue;
        }
        switch (view_mask_check(path, *text)) {
            case ViewVerdict::Masked: masked = true; break;
            case ViewVerdict::Unavailable: unavailable = true; break;
            case ViewVerdict::Shown: break;
        }
    }
    if (masked) return std::string(kViewMasked);
    if (unavailable) return std::string(kViewStartCorvex);
    auto value = [](const std::variant<Json, std::string>& v) {
        if (const auto* text = std::get_if<std::string>(&v)) return Json{{"text", *text}};
        return std::get<Json>(v);
    };
    return std::make_pair(value(b), value(a));
}

Asked ask_instance(const fs::path& path, const fs::path& root) {
    Json args = Json::object();
    args["path"] = utf8::lossy(path.string());
    args["raw"] = true;
    args["fresh"] = true;
    const auto answer = instance::tool_call("ctx_read", args, utf8::lossy(root.string()));
    if (const auto* refused = std::get_if<instance::ToolAnswer::Refusal>(&answer.outcome))
        return Asked{Asked::Kind::Refused, refused->sentence};
    if (const auto* result = std::get_if<instance::ToolAnswer::Result>(&answer.outcome))
        return Asked{Asked::Kind::Answered, instance::tool_text(result->value)};
    // Neither a refusal nor a result: the default value goes back without any text.
    return Asked{};
}

// Asks the instance here for a local file, or runs the same ctx_read through the host's own Corvex
// for a remote one, reading its exit code and output as the answer.
Asked ask_at(const hostfs::At& at, const fs::path& path, const fs::path& root) {
    if (at.here()) return ask_instance(path, root);
    Json args = Json::object();
    args["path"] = utf8::lossy(path.string());
    args["raw"] = true;
    args["fresh"] = true;
    auto ran = at.corvex(root, hostfs::cv::call("ctx_read", utf8::lossy(root.string()), args));
    if (!ran) return Asked{};
    if (ran->code == 0) return Asked{Asked::Kind::Answered, utf8::lossy(ran->out)};
    std::string message = ran->err.empty() ? std::string(text::trim_ascii(utf8::lossy(ran->out))) : ran->err;
    std::string first = message.substr(0, message.find('\n'));
    if (first.ends_with('\r')) first.pop_back();
    // Only a message beginning with "error:" counts as a refusal. Other failures, such as a lost
    // connection, must not be reported as a decision about the file.
    if (first.size() >= 6 && first.starts_with("error:")) return Asked{Asked::Kind::Refused, message};
    return Asked{};
}

Result<Json> file_view(const std::string& id, std::uint32_t n, const std::string& path) {
    TRY(const Index index, load(id));
    TRY(const hostfs::At at, hostfs::At::of(index.host));
    TRY(const Turn turn, turn_of(index, n));
    const fs::path root = index.root;
    // The path is checked before git or the file system is asked about it.
    TRY(const fs::path abs, inside(root, path));
    TRY(const std::string after_tree, end_or_now(at, root, turn));
    const bool own = std::find(turn.touched.begin(), turn.touched.end(), path) != turn.touched.end();

    // Begins as a failure that the helper overwrites. Exceptions are caught inside the thread
    // because one that escaped it would end the whole program.
    Result<std::optional<TreeEntry>> start_entry = fail("git");
    {
        std::thread t([&] {
            try {
                start_entry = entry(at, root, turn.start, path);
            } catch (const std::exception&) {
                start_entry = fail("git");
            }
        });
        auto after_entry = entry(at, root, after_tree, path);
        // The helper writes start_entry by reference, so it may be read only after this join.
        t.join();
        if (!start_entry) return std::unexpected(std::move(start_entry).error());
        if (!after_entry) return std::unexpected(std::move(after_entry).error());
        const bool special = view_special(*start_entry) || view_special(*after_entry);
        Json view = Json::object();
        view["own"] = own;
        view["ended"] = turn.end.has_value();
        view["special"] = special;
        view["unchanged_since"] = unchanged_since(at, root, abs, path, *after_entry);
        view["abs"] = utf8::lossy(abs.string());
        // Both sides stay null in each early return below, where "hidden" gives the reason.
        view["before"] = nullptr;
        view["after"] = nullptr;
        if (special) {
            view["hidden"] = kViewSpecial;
            return view;
        }
        // This asks about the file as it is now, and only a clear refusal hides it. A deleted or
        // large file, or no answer, goes on to the check of each side.
        const hostfs::Meta meta = at.stat(abs);
        if (meta.file && meta.size <= kViewLimit && ask_at(at, abs, root).kind == Asked::Kind::Refused) {
            view["hidden"] = kViewNotShown;
            return view;
        }
        // Same pattern as for the entries: both blobs are read at once, and `before` belongs to
        // the helper until the join.
        Result<Side> before = fail("git");
        std::thread reader([&] {
            try {
                before = blob_for_view(at, root, turn.start, path);
            } catch (const std::exception&) {
                before = fail("git");
            }
        });
        auto after = blob_for_view(at, root, after_tree, path);
        reader.join();
        if (!before) return std::unexpected(std::move(before).error());
        if (!after) return std::unexpected(std::move(after).error());
        auto sides = view_sides(path, *before, *after);
        if (const auto* why = std::get_if<std::string>(&sides)) {
            view["hidden"] = *why;
        } else {
            auto& pair = std::get<std::pair<Json, Json>>(sides);
            view["before"] = std::move(pair.first);
            view["after"] = std::move(pair.second);
        }
        return view;
    }
}

namespace testing {
void reset_verdicts() {
    // Waits for the lock, unlike the cache code above, so the verdicts are certain to be gone on
    // return.
    std::lock_guard lock(g_verdicts_mutex);
    g_verdicts.clear();
}
}  // namespace testing

}  // namespace corvex::review
