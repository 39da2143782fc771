/*
 * Answers a preview as a JSON object whose `ok` says whether content or a reason comes with it.
 * `anchor_file` decides what it can from metadata, runs the test hook, then reads through
 * `read_here` or `read_on_host`; these check place and size again, because the file may change in
 * between. Refusals up to the secret-name check carry no path, later answers name the real one.
 * The hook is the one piece of state shared between calls, guarded by a mutex.
 */
#include "graph/anchor.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "code/paths.hpp"
#include "media/withheld.hpp"
#include "platform/nofollow.hpp"

namespace corvex::graph {
namespace {

namespace fs = std::filesystem;

std::mutex g_hook_mutex;
std::function<void()> g_before_read;

void before_read() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        // Copied under the lock and called outside it, so a hook may itself call `set_before_read`
        // without deadlock.
        hook = g_before_read;
    }
    if (hook) hook();
}

constexpr const char* kOutside = "Outside the project folder.";

Json refusal(std::string_view reason) {
    Json out = Json::object();
    out["ok"] = false;
    out["reason"] = std::string(reason);
    return out;
}

Json with_path(bool ok, const std::string& path, const char* key, const std::string& value) {
    Json out = Json::object();
    out["ok"] = ok;
    out["path"] = path;
    out[key] = value;
    return out;
}

// The file at `real` read beneath `base` (both real paths) by a walk that
// follows no link.
Result<std::string> read_here(const fs::path& base, const fs::path& real) {
    std::vector<std::string> names;
    // For base /p and real /p/src/a.c the parts are "src" and "a.c"; the last becomes the file
    // name and the rest the folders to walk.
    for (const auto& part : real.lexically_relative(base)) {
        if (!part.empty()) names.push_back(part.string());
    }
    if (names.empty()) return corvex::fail("not a file");
    const std::string name = names.back();
    names.pop_back();
    auto read = nofollow::read_beneath(base, names, name, kPreviewMax);
    if (read) return std::move(*read);
    using Kind = nofollow::ReadRefused::Kind;
    switch (read.error().kind) {
        case Kind::Missing: return corvex::fail("missing");
        // A path component the walk refuses is answered as outside, the same words as the earlier
        // containment check.
        case Kind::Component: return corvex::fail(kOutside);
        case Kind::NotFile: return corvex::fail("not a file");
        case Kind::TooLarge: return corvex::fail("too large");
        case Kind::Io: break;
    }
    return corvex::fail(os_error_text(read.error().os_error));
}

// The file read through the host service, whose walk follows no link; the
// real path it reports must still lie in the folder.
Result<std::string> read_on_host(const hostfs::At& at, const fs::path& base, const fs::path& real) {
    TRY(auto bytes, at.read(real, kPreviewMax));
    if (!bytes.meta.real.empty() && !code::within(fs::path(bytes.meta.real), base)) return corvex::fail(kOutside);
    // Tested after containment, so a large file outside the folder is still refused as outside.
    if (bytes.too_large()) return corvex::fail("too large");
    return std::string(*bytes.content);
}

}  // namespace

Json anchor_file(const hostfs::At& at, const std::string& root, const std::string& anchor) {
    const hostfs::Meta folder = at.stat(fs::path(root));
    if (!folder.exists || !folder.dir || folder.real.empty()) return refusal("folder not found");
    const std::string base = folder.real;

    // With base /p, " src/a.c " becomes /p/src/a.c. An absolute anchor is kept and left to the
    // containment check; an empty one becomes the folder itself and ends as "Not a file."
    const std::string_view trimmed = utf8::trim(anchor);
    std::string joined;
    if (trimmed.starts_with('/')) joined = std::string(trimmed);
    else if (trimmed.empty()) joined = base;
    else joined = (base.ends_with('/') ? base : base + "/") + std::string(trimmed);

    const hostfs::Meta target = at.stat(fs::path(joined));
    if (!target.exists) {
        Json out = Json::object();
        out["ok"] = false;
        out["missing"] = true;
        out["reason"] = "This file no longer exists.";
        return out;
    }
    // Compares real paths, so a link inside the project that leads out of it is refused.
    if (target.real.empty() || !code::within(fs::path(target.real), fs::path(base))) return refusal(kOutside);
    if (!target.file) return refusal("Not a file.");
    // Judged by the real name, so a link with another name does not reveal a secret file.
    if (media::secret_name(target.real)) return refusal(media::kSecret);
    const std::string path = target.real;
    if (target.size > kPreviewMax) return with_path(false, path, "reason", "Too large to preview here. Open it instead.");

    before_read();
    auto bytes = at.here() ? read_here(fs::path(base), fs::path(path)) : read_on_host(at, fs::path(base), fs::path(path));
    if (!bytes) return with_path(false, path, "reason", bytes.error().message);
    // A NUL byte is taken as the sign of a file that is not text.
    if (bytes->find('\0') != std::string::npos)
        return with_path(false, path, "reason", "No preview for this file type. Open it instead.");
    return with_path(true, path, "content", utf8::lossy(*bytes));
}

namespace testing {
void set_before_read(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_before_read = std::move(hook);
}
}  // namespace testing

}  // namespace corvex::graph
