/*
 * Copies a transcript entry by entry up to the chosen prompt and publishes the copy under a new
 * session id. The copy is built in memory first, so a missing prompt or an empty result ends the
 * call before a file is created. It is then written to a temporary file, synced and hard-linked to
 * its final name. For user A, assistant B, user C and the timestamp of C, the copy holds A and B
 * and the answer is {"kept": 2}.
 */
#include "rewind/fork.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/json_parse.hpp"
#include "base/random_token.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "session_data/reader.hpp"

namespace corvex::rewind {
namespace {

namespace fs = std::filesystem;

std::string fork_os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Tool results are stored as user entries too, so one with a "tool_result" part is not taken for a
// prompt. Timestamps are compared as text: "10:00:00Z" does not match "10:00:00.000Z".
bool fork_chosen(const Json& e, const std::string& ts) {
    auto is = [&](const char* key, auto pred) {
        auto it = e.find(key);
        return it != e.end() && pred(*it);
    };
    if (!is("type", [](const Json& v) { return v.is_string() && v.get<std::string>() == "user"; })) return false;
    if (is("isMeta", [](const Json& v) { return v.is_boolean() && v.get<bool>(); })) return false;
    if (is("isSidechain", [](const Json& v) { return v.is_boolean() && v.get<bool>(); })) return false;
    if (!is("timestamp", [&](const Json& v) { return v.is_string() && v.get<std::string>() == ts; })) return false;
    auto message = e.find("message");
    if (message == e.end() || !message->is_object()) return false;
    auto content = message->find("content");
    if (content == message->end()) return false;
    if (content->is_string()) return true;
    if (!content->is_array()) return false;
    return std::none_of(content->begin(), content->end(), [](const Json& part) {
        if (!part.is_object()) return false;
        auto t = part.find("type");
        return t != part.end() && t->is_string() && t->get<std::string>() == "tool_result";
    });
}

}  // namespace

// new_sid becomes part of a file name, and this alphabet has no "/" or "." that could lead to
// another folder.
Status plain_sid(std::string_view id) {
    if (id.empty() || id.size() > 64) return fail("bad session id");
    for (char c : id)
        if (!(text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'))
            return fail("bad session id");
    return {};
}

Result<Json> fork_claude(const std::string& cwd, const std::string& sid, const std::string& ts,
                         const std::string& new_sid) {
    TRY_VOID(plain_sid(sid));
    TRY_VOID(plain_sid(new_sid));
    const auto path = session_data::transcript_path(cwd, sid);
    if (!path) return fail("This session has no transcript to go back in.");
    auto bytes = state_file::read_file(*path, kForkLimit);
    if (!bytes) return fail(bytes.error().error);
    if (!*bytes) return fail("This session has no transcript to go back in.");
    const std::string& text = **bytes;
    std::string copy;
    std::uint64_t kept = 0;
    bool found = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.ends_with('\r')) line.pop_back();
        auto entry = parse_json(line);
        if (!entry || !entry->is_object()) {
            // A line that does not parse is kept as it stands unless blank, so one broken line
            // does not block the fork. Neither it nor a non-object value counts towards kept.
            if (!entry && !text::trim_ascii(line).empty()) copy += line + "\n";
            if (entry && !entry->is_object()) copy += entry->dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
            continue;
        }
        if (fork_chosen(*entry, ts)) {
            found = true;
            break;
        }
        if (entry->contains("sessionId")) (*entry)["sessionId"] = new_sid;
        if (auto t = entry->find("type"); t != entry->end() && t->is_string() &&
                                          (t->get<std::string>() == "user" || t->get<std::string>() == "assistant"))
            ++kept;
        copy += entry->dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    }
    if (!found) return fail("That message is not in the session's transcript any more.");
    // Entries of other types do not raise kept, so forking at the first prompt can give 0 even
    // when some lines were gathered.
    if (kept == 0) return Json{{"kept", 0}};
    const fs::path folder = path->parent_path();
    const fs::path target = folder / (new_sid + ".jsonl");
    // The temporary file sits in the same folder because a hard link cannot cross file systems.
    const fs::path temp = folder / ("." + new_sid + ".jsonl.fork-" + random_token());
    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return fail(fork_os_text(errno));
        if (auto w = fd_io::write_all(fd.get(), copy); !w) {
            ::unlink(temp.c_str());
            return fail(fork_os_text(w.error()));
        }
        if (::fsync(fd.get()) != 0) {
            // unlink may overwrite errno, so the fsync error is saved first.
            const int err = errno;
            ::unlink(temp.c_str());
            return fail(fork_os_text(err));
        }
    }
    // link fails on an existing target where rename would replace it. The temporary name can go in
    // both cases, as a successful link leaves the data reachable under the target name.
    const int linked = ::link(temp.c_str(), target.c_str());
    const int err = errno;
    ::unlink(temp.c_str());
    if (linked != 0) return fail(fork_os_text(err));
    return Json{{"kept", kept}};
}

}  // namespace corvex::rewind
