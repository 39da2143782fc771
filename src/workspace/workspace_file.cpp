#include "workspace/workspace_file.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "base/base64.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"

namespace corvex::workspace::workspace_file {
namespace fs = std::filesystem;

namespace {

std::mutex g_names_mutex;
std::map<std::string, std::string, std::less<>> g_names;

bool id_ok(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool name_ok(std::string_view name) {
    if (name.empty() || !utf8::valid(name) || utf8::count(name) > 128) return false;
    std::size_t pos = 0;
    while (auto c = utf8::next(name, pos)) {
        if (utf8::is_control(*c)) return false;
    }
    return true;
}

// The workspace files whose present content this process has seen to be a
// good document (or absent): read and parsed by a load, or written by a save.
// A save over any other file first checks it and sets it aside when it is
// not one, so the person's own never vanishes under a fresh document: one
// the load could not read (not UTF-8, a pipe, too large) or parse, and one
// that no load of this process read at all and that is no JSON object.
class SeenGood {
public:
    void mark(const fs::path& file, bool good) {
        std::lock_guard lock(m_mutex);
        if (good) m_files.insert(file.lexically_normal());
        else m_files.erase(file.lexically_normal());
    }
    bool has(const fs::path& file) {
        std::lock_guard lock(m_mutex);
        return m_files.contains(file.lexically_normal());
    }

private:
    std::mutex m_mutex;
    std::set<fs::path> m_files;
};

SeenGood& seen_good() {
    static auto* files = new SeenGood;
    return *files;
}

// A workspace document: JSON, and an object. Another JSON value that no load
// gave the page is no workspace of the person's to replace unseen.
bool is_document(std::string_view text) {
    auto parsed = parse_json(text);
    return parsed && parsed->is_object();
}

// Whether the file is absent, or a document a load gives back whole.
bool absent_or_good(const fs::path& workspace_file) {
    auto read = state_file::read_bytes(workspace_file, kMaxWorkspaceBytes);
    if (!read) return false;
    if (!*read) return true;
    return utf8::valid(**read) && is_document(**read);
}

}  // namespace

std::string load_workspace(const fs::path& workspace_file) {
    auto read = state_file::read_bytes(workspace_file, kMaxWorkspaceBytes);
    if (!read || !*read || !utf8::valid(**read)) {
        seen_good().mark(workspace_file, read && !*read);
        return {};
    }
    seen_good().mark(workspace_file, parse_json(**read).has_value());
    return std::move(**read);
}

Status save_workspace(const fs::path& workspace_file, std::string_view json) {
    // What could not be read back is not stored.
    if (json.size() > kMaxWorkspaceBytes) return fail("The workspace is larger than 64 MB, so it was not saved.");
    // Parsed only as a check: the text is stored as it came, formatting and all.
    TRY_VOID(parse_json(json));
    if (!seen_good().has(workspace_file) && !absent_or_good(workspace_file)) {
        auto moved = state_file::move_aside(workspace_file);
        if (!moved)
            return fail(fmt::format("The workspace was not saved: the old workspace.json could not be read, and it "
                                    "could not be set aside either ({}).",
                                    moved.error().message));
    }
    TRY_VOID(state_file::write_atomic(workspace_file, json, {.mode = 0600}));
    seen_good().mark(workspace_file, true);
    return {};
}

std::optional<std::string> load_avatar(const fs::path& workspace_file) {
    if (!workspace_file.has_parent_path()) return std::nullopt;
    auto read = state_file::read_bytes(workspace_file.parent_path() / "avatar.png", kMaxAvatarBytes);
    if (!read || !*read) return std::nullopt;
    return base64::encode(**read);
}

Status save_avatar(const fs::path& workspace_file, const std::optional<std::string>& data) {
    if (!workspace_file.has_parent_path()) return fail("no app data dir");
    const fs::path file = workspace_file.parent_path() / "avatar.png";
    if (!data) {
        ::unlink(file.c_str());
        return {};
    }
    TRY(std::string bytes, base64::decode(*data));
    if (bytes.size() > kMaxAvatarBytes) return fail("The picture is larger than 4 MB");
    // Written whole, so a failed write never leaves half a picture.
    return state_file::write_atomic(file, bytes, {.mode = 0600});
}

void set_session_name(std::string_view id, std::string_view name) {
    std::lock_guard lock(g_names_mutex);
    std::string_view trimmed = utf8::valid(name) ? utf8::trim(name) : std::string_view();
    if (id_ok(id) && name_ok(trimmed)) {
        g_names.insert_or_assign(std::string(id), std::string(trimmed));
    } else if (auto it = g_names.find(id); it != g_names.end()) {
        g_names.erase(it);
    }
}

std::optional<std::string> session_name(std::string_view id) {
    std::lock_guard lock(g_names_mutex);
    if (auto it = g_names.find(id); it != g_names.end()) return it->second;
    return std::nullopt;
}

std::optional<std::vector<std::string>> recorded_session_ids(const fs::path& workspace_json) {
    auto bytes = state_file::read_bytes(workspace_json, kMaxWorkspaceBytes);
    if (!bytes || !*bytes) return std::nullopt;
    auto parsed = parse_json(**bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json doc = std::move(*parsed);
    auto sessions = doc.find("sessions");
    if (sessions == doc.end() || !sessions->is_array()) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& s : *sessions) {
        if (!s.is_object()) continue;
        auto id = s.find("id");
        if (id != s.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    return ids;
}

void register_commands(command::Registry& registry) {
    registry.add("load_workspace", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        return Json(load_workspace(state->workspace_file));
    });
    registry.add("save_workspace", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::SaveWorkspace::read(call));
        TRY_VOID(save_workspace(state->workspace_file, a.json));
        return Json(nullptr);
    });
    registry.add("load_avatar", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        auto b64 = load_avatar(state->workspace_file);
        return b64 ? Json(*b64) : Json(nullptr);
    });
    registry.add("save_avatar", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::SaveAvatar::read(call));
        TRY_VOID(save_avatar(state->workspace_file, a.data));
        return Json(nullptr);
    });
    registry.add("session_name", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SessionName::read(call));
        set_session_name(a.id, a.name);
        return Json(nullptr);
    });
}

}  // namespace corvex::workspace::workspace_file
