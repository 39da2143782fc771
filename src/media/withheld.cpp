/*
 * Decides whether a file may be shown, giving back nothing for yes and a sentence for no.
 * `withheld_at` tests the name first, then the shared verdict cache, and only after that puts the
 * question to the companion through `ask`. Error text from the companion goes through `refusal`,
 * which tells a real refusal from a mere notice that the file is binary. The cache is one per
 * process, and its lock is not held while the companion is being asked.
 */
#include "media/withheld.hpp"

#include <nlohmann/json.hpp>

#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "companion/instance_writes.hpp"
#include "platform/platform.hpp"

namespace corvex::media {

namespace {

constexpr auto kFresh = std::chrono::seconds(30);
constexpr std::size_t kVerdictsMax = 4096;

// Shown also covers an error that only says the file is binary. Unreachable means no usable
// verdict came back; it withholds the file too, but is not cached.
enum class Answer { Shown, Refused, Unreachable };

std::string_view file_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void remove_all(std::string& text, std::string_view what) {
    // An empty needle is found at every position and erases nothing, so the loop below would not
    // end. It occurs when a path is empty or ends in a slash, which leaves `file_name` empty.
    if (what.empty()) return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

Poisonable<VerdictCache>& verdicts() {
    static Poisonable<VerdictCache> cache;
    return cache;
}

// The first line of a failed run: standard error unless blank, trimmed.
Answer failed_run(std::string_view err, std::string_view out, std::string_view path) {
    // Standard output counts only when standard error is blank, so a message on standard error
    // takes precedence over anything printed beside it.
    std::string_view chosen = utf8::trim(err).empty() ? out : err;
    chosen = utf8::trim(chosen);
    if (chosen.empty()) return Answer::Unreachable;
    std::string_view line = chosen.substr(0, chosen.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only a line starting with "error:" is taken as the companion's judgement on the file. Other
    // failures, such as a shell complaint, say nothing about it and become Unreachable.
    if (line.size() >= 6 && line.starts_with("error:"))
        return refusal(line, path) ? Answer::Refused : Answer::Shown;
    return Answer::Unreachable;
}

// The arguments as one word for bash: single quotes, a quote inside written
// as '\''.
std::string posix_quoted(std::string_view text) { return platform::Syntax(platform::Syntax::Posix).quote(text); }

// On a host the command line is the only way, and exit code 0 is enough for Shown. On this
// computer the tool call comes first; if its outcome is neither a refusal nor a result, the same
// question goes through the command line.
Answer ask(const hostfs::At& at, const std::string& root, const std::string& path) {
    Json args = Json::object();
    // `dump` throws on invalid UTF-8, which a file name may contain, so the path is made valid
    // first.
    args["path"] = utf8::lossy(path);
    args["mode"] = "reference";
    const std::string args_text = args.dump();
    if (!at.here()) {
        auto ran = at.corvex(fs::path(root), {"call", "ctx_read", "--project-root", root, "--json", args_text});
        if (!ran) return Answer::Unreachable;
        if (ran->code == 0) return Answer::Shown;
        return failed_run(ran->err, utf8::lossy(ran->out), path);
    }
    instance::ToolAnswer got = instance::tool_call("ctx_read", args, root);
    if (auto* refused = std::get_if<instance::ToolAnswer::Refusal>(&got.outcome)) {
        // The judge's own sentence for a 200 without a result: no content.
        if (refused->sentence == "Corvex answered without a result.") return Answer::Unreachable;
        return refusal(refused->sentence, path) ? Answer::Refused : Answer::Shown;
    }
    if (auto* result = std::get_if<instance::ToolAnswer::Result>(&got.outcome)) {
        const Json& value = result->value;
        const Json* content = value.is_object() && value.contains("content") ? &value["content"] : nullptr;
        // A result counts as Shown only with a non-empty "content" array; an empty or malformed
        // one withholds the file.
        return content && content->is_array() && !content->empty() ? Answer::Shown : Answer::Unreachable;
    }
    const std::string line =
        "cor-vex call ctx_read --project-root " + posix_quoted(root) + " --json " + posix_quoted(args_text);
    auto ran = instance::run(line, fs::path(root));
    if (!ran) return Answer::Unreachable;
    if (ran->success) return Answer::Shown;
    return failed_run(ran->err, ran->out, path);
}

}  // namespace

bool secret_name(std::string_view path) {
    const std::string name = text::lower_ascii(file_name(path));
    return name.size() >= 4 && name.starts_with(".env");
}

bool refusal(std::string_view text, std::string_view path) {
    std::string rest(text);
    // The full path goes before the bare name: with "/a/b.png", removing "b.png" first would leave
    // "/a/" behind, since the path no longer matches. Taking both out also keeps words within a
    // file's name from deciding the verdict.
    remove_all(rest, path);
    remove_all(rest, file_name(path));
    std::string_view view = utf8::trim(rest);
    if (view.size() >= 6 && view.starts_with("error:")) {
        view.remove_prefix(6);
        view = utf8::trim(view);  // only leading space matters; the end is trimmed already
        const std::size_t colon = view.find(':');
        if (colon != std::string_view::npos && colon > 0) {
            std::size_t i = 0;
            while (i < colon && view[i] == '-') ++i;
            while (i < colon && text::is_ascii_digit(view[i])) ++i;
            // The prefix goes only when dashes and digits fill everything up to the colon: "error:
            // -32000: Binary file detected" becomes "Binary file detected", while "error: denied:
            // x" keeps "denied: x".
            if (i == colon) view = utf8::trim(view.substr(colon + 1));
        }
    }
    // The notice must open the text and neither marker may appear anywhere in it. Whatever else is
    // left, even an empty text, counts as a refusal.
    const bool binary_notice = view.find("[I/O BOUNDARY]") == std::string_view::npos &&
                               view.find("ERROR:") == std::string_view::npos &&
                               view.starts_with("Binary file detected");
    return !binary_notice;
}

std::optional<std::optional<std::string>> VerdictCache::lookup(const Key& key, Clock::time_point now) const {
    auto it = m_map.find(key);
    // An entry aged exactly 30 s is already stale. Stale entries are not erased here; they stay
    // until overwritten or until `store` clears the map.
    if (it == m_map.end() || now - it->second.first >= kFresh) return std::nullopt;
    return it->second.second;
}

void VerdictCache::store(const Key& key, const std::optional<std::string>& verdict, Clock::time_point now) {
    // The size is tested before inserting, so the map can reach 4097 entries; the next store
    // empties it and leaves one.
    if (m_map.size() > kVerdictsMax) m_map.clear();
    m_map.insert_or_assign(key, std::make_pair(now, verdict));
}

std::optional<std::string> withheld_at(const hostfs::At& at, std::string_view folder, std::string_view path,
                                       std::uint64_t size, Nanos mtime) {
    if (secret_name(path)) return std::string(kSecret);
    // The alias keeps equal paths on different hosts, or on a host and here, from sharing a
    // verdict. Size and mtime make a changed file a new key.
    const std::string where = at.here() ? std::string(path) : *at.alias() + ":" + std::string(path);
    const VerdictCache::Key key{where, size, mtime};
    {
        auto cache = verdicts().lock();
        // If the lock yields no cache, the check goes on without one and asks the companion.
        if (cache) {
            if (auto hit = (*cache)->lookup(key, VerdictCache::Clock::now())) return *hit;
        }
    }
    std::string root;
    if (!utf8::trim(folder).empty()) {
        root = std::string(folder);
    } else {
        const std::size_t slash = path.rfind('/');
        // "/home/u/a.txt" gives "/home/u", and "/a.txt" gives "/" rather than an empty string. A
        // path without a slash leaves the root empty.
        if (slash != std::string_view::npos) root = std::string(path.substr(0, slash == 0 ? 1 : slash));
    }
    const Answer answer = ask(at, root, std::string(path));
    // Returned before the store, so the next call asks again instead of repeating an outage for 30
    // s.
    if (answer == Answer::Unreachable) return std::string(kUnreachable);
    std::optional<std::string> verdict;
    if (answer == Answer::Refused) verdict = std::string(kRefused);
    auto cache = verdicts().lock();
    if (cache) (*cache)->store(key, verdict, VerdictCache::Clock::now());
    return verdict;
}

}  // namespace corvex::media
