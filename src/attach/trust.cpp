#include "attach/trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "attach/claude_config.hpp"
#include "attach/private_file.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "companion/project_root.hpp"

namespace corvex::trust {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Two starts at once would each read, mark and rename; the lock keeps the
// second from renaming over the first one's marks.
std::mutex& trust_lock() {
    static auto* m = new std::mutex;
    return *m;
}

constexpr std::uintmax_t kTrustReadLimit = 256ull << 20;

// The file's text, none when absent; an error for anything else.
Result<std::optional<std::string>> read_state(const fs::path& path) {
    auto text = state_file::read_bytes(path, kTrustReadLimit, state_file::Links::Follow);
    if (!text) return fail(text.error());
    if (*text && !utf8::valid(**text)) return fail("stream did not contain valid UTF-8");
    return std::move(*text);
}

std::vector<std::string> project_keys(std::string_view folder) {
    std::vector<std::string> keys{std::string(folder)};
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(std::string(folder)), ec);
    if (!ec) {
        std::string text = utf8::lossy(canonical.string());
        if (text != folder) keys.push_back(std::move(text));
    }
    return keys;
}

// Applies the marks; true when something changed.
Result<bool> mark(Json& doc, const std::vector<std::string>& keys) {
    bool changed = false;
    if (!doc.contains("hasCompletedOnboarding")) {
        doc["hasCompletedOnboarding"] = true;
        changed = true;
    }
    if (!doc.contains("projects")) {
        doc["projects"] = Json::object();
        changed = true;
    }
    Json& projects = doc["projects"];
    if (!projects.is_object()) return fail("projects is not an object");
    for (const auto& key : keys) {
        if (!projects.contains(key)) {
            projects[key] = Json::object();
            changed = true;
        }
        Json& entry = projects[key];
        if (!entry.is_object()) continue;
        auto it = entry.find("hasTrustDialogAccepted");
        if (it != entry.end() && it->is_boolean() && it->get<bool>()) continue;
        entry["hasTrustDialogAccepted"] = true;
        changed = true;
    }
    return changed;
}

Status write_state(const fs::path& path, const std::string& text) {
    const fs::path folder = path.parent_path();
    if (folder.empty()) return fail("no parent");
    const fs::path temp =
        folder / (".claude.json.corvane-" + std::to_string(::getpid()) + "." + std::to_string(attach::next_write_seq()));
    struct stat st {};
    const bool had = ::stat(path.c_str(), &st) == 0;
    TRY_VOID(attach::write_via(path, temp, text));
    // Keep the person's own permissions on their file.
    if (had) ::chmod(path.c_str(), st.st_mode & 07777);
    return {};
}

}  // namespace

Status ensure(std::string_view folder) {
    const auto keys = project_keys(folder);
    const fs::path path = attach::claude_json_path();
    std::lock_guard lock(trust_lock());
    for (int attempt = 1;; ++attempt) {
        TRY(auto before, read_state(path));
        Json doc = Json::object();
        if (before) {
            auto parsed = parse_json(*before);
            if (!parsed) return fail("~/.claude.json: " + parsed.error().message);
            doc = std::move(*parsed);
            if (!doc.is_object()) return fail("~/.claude.json is not an object");
        }
        TRY(bool changed, mark(doc, keys));
        if (!changed) return {};
        TRY(auto text, attach::indented(doc));
        TRY(auto now, read_state(path));
        if (now == before) return write_state(path, text);
        std::this_thread::sleep_for(40ms * attempt);
        if (attempt == 3) return fail("~/.claude.json kept changing");
    }
}

bool may_mark(std::string_view folder, bool person, bool fallback) {
    if (!person || fallback) return false;
    return !companion::Limits::here().is_broad(companion::resolved(fs::path(std::string(folder))));
}

}  // namespace corvex::trust
