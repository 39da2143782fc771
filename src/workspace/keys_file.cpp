/*
 * Loads and saves keys.json in the host's data folder and offers both as commands. One check,
 * check_keys, serves both directions: save runs it before touching the disk, and the store options
 * hand it to the state-file code, which sorts what it finds into missing, good, set aside or
 * unread. load turns the first three into a Loaded and the last into an error.
 */
#include "workspace/keys_file.hpp"

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "platform/nofollow.hpp"

namespace corvex::keys_file {
namespace {

namespace fs = std::filesystem;

Status make_folder(const fs::path& dir) {
    // The data folder (and what is made on the way to it) is private to the person.
    return nofollow::make_folders(dir, 0700);
}

}  // namespace

Result<fs::path> path(const command::Host* host) {
    std::optional<fs::path> dir = host ? host->data_dir() : std::nullopt;
    if (!dir || dir->empty()) return fail("The app's data folder is not ready yet.");
    return *dir / "keys.json";
}

namespace {

Status check_keys(std::string_view text) {
    // Size comes first, so an oversized text is not parsed; exactly 65536 bytes still passes.
    if (text.size() > LIMIT) return fail("keys.json would be larger than 64 KB.");
    TRY(Json doc, parse_json(text));
    // find is called only on an object. Any other document gets end() and is refused by the first
    // test below, before keys is used.
    auto keys = doc.is_object() ? doc.find("keys") : doc.end();
    if (!doc.is_object() || keys == doc.end() || !keys->is_object()) return fail("keys.json needs a \"keys\" object.");
    return {};
}

state_file::StoreOptions store_options() { return {.max_bytes = LIMIT, .check = check_keys, .reader = state_file::Reader::Page, .name = {}}; }

}  // namespace

Result<Loaded> load(const fs::path& file) {
    auto stored = state_file::load_store(file, store_options());
    switch (stored.found) {
        case state_file::Found::Missing: return Loaded{file, {}, {}};
        case state_file::Found::Good: return Loaded{file, std::move(stored.text), {}};
        case state_file::Found::SetAside: return Loaded{file, {}, std::move(stored.moved_to)};
        // Leaves the switch for the failure below, so an unreadable file is not mistaken for an
        // empty one.
        case state_file::Found::Unread: break;
    }
    return fail(std::move(stored.note), file.string());
}

Status save(const fs::path& file, std::string_view text) {
    // Checked before the folder is made, so refused text leaves no new folder behind.
    TRY_VOID(check_keys(text));
    TRY_VOID(make_folder(file.parent_path()));
    // The document may name keys: the person's alone whatever the umask.
    return state_file::save_store(file, text, store_options(), {.mode = 0600});
}

void register_commands(command::Registry& registry) {
    registry.add("keys_file_load", [](command::Call& call) -> Result<Json> {
        TRY(auto file, path(call.host()));
        TRY(auto loaded, load(file));
        Json out = Json::object();
        out["path"] = loaded.path.string();
        out["text"] = std::move(loaded.text);
        // null says that nothing was set aside.
        out["damaged"] = loaded.damaged.empty() ? Json(nullptr) : Json(loaded.damaged.string());
        return out;
    });
    registry.add("keys_file_save", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::KeysFileSave::read(call));
        TRY(auto file, path(call.host()));
        TRY_VOID(save(file, a.json));
        return Json(nullptr);
    });
}

}  // namespace corvex::keys_file
