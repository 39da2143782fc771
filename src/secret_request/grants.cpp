/*
 * Remembers which source a secret may be served from without asking the person again. Session
 * grants sit in a locked map and vanish with the process, while project grants and item names sit
 * in two JSON files under the data folder. Updates and removals in those files hold one lock per
 * path from the read to the write, so two threads cannot overwrite each other's change. Entries
 * read back are checked field by field, and one that does not fit counts as no grant.
 */
#include "secret_request/grants.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/poison_lock.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "platform/nofollow.hpp"

namespace corvex::secret_request {

namespace fs = std::filesystem;

namespace {

using GrantMap = std::map<std::pair<std::string, std::string>, Source>;

Poisonable<GrantMap>& grants_map() {
    // Allocated once and never destroyed, so a thread still running while the process exits can
    // use the map.
    static auto* const held = new Poisonable<GrantMap>();
    return *held;
}

// One lock per file path, for the read-modify-write of that file.
std::mutex& grants_file_lock(const fs::path& path) {
    static auto* const locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
    static auto* const guard = new std::mutex();
    std::lock_guard lock(*guard);
    // The path is made absolute and normalized first, so "data/./a.json" and "data/a.json" share
    // one mutex. Symbolic links are not resolved. Entries are never erased, which keeps the
    // returned reference valid after `guard` is released.
    auto& slot = (*locks)[fs::absolute(path).lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// The caller must already hold the file's lock: this may move the file aside, and the mutex is not
// recursive, so it cannot be taken again here.
Json grants_read_unlocked(const fs::path& path) {
    auto read = state_file::read_file(path, 4u << 20);
    if (!read) {
        // The limit is 4 << 20 = 4194304. A larger file is moved aside like one that does not
        // parse; other read errors leave it in place and also give null.
        if (read.error().why == state_file::Unread::Why::TooLarge) (void)state_file::move_aside(path);
        return Json(nullptr);
    }
    if (!*read) return Json(nullptr);
    auto doc = parse_json(**read);
    if (!doc) {
        (void)state_file::move_aside(path);
        return Json(nullptr);
    }
    return std::move(*doc);
}

}  // namespace

// Hands out a copy, so the caller can use the source after the map's lock is gone. A damaged map
// reads as no grant.
std::optional<Source> session_grant(const std::string& session, const std::string& name) {
    auto held = grants_map().lock();
    if (!held) return std::nullopt;
    auto it = (*held)->find({session, name});
    if (it == (*held)->end()) return std::nullopt;
    return it->second;
}

void put_session_grant(const std::string& session, const std::string& name, Source source) {
    auto held = grants_map().lock();
    if (!held) return;
    (**held)[{session, name}] = std::move(source);
}

void forget_session(const std::string& session) {
    auto held = grants_map().lock();
    if (!held) return;
    std::erase_if(**held, [&](const auto& entry) { return entry.first.first == session; });
}

std::vector<std::string> held() {
    auto held_map = grants_map().lock();
    if (!held_map) return {};
    std::set<std::string> ids;
    for (const auto& [key, source] : **held_map) ids.insert(key.first);
    return std::vector<std::string>(ids.begin(), ids.end());
}

fs::path grants_file(const fs::path& data) { return data / "secret-grants.json"; }
fs::path items_file(const fs::path& data) { return data / "secret-items.json"; }

Json read_json(const fs::path& path) {
    std::lock_guard lock(grants_file_lock(path));
    return grants_read_unlocked(path);
}

// Takes no lock itself. A caller that read the document first must hold the file's lock across
// both steps, as update_json does.
Status write_private(const fs::path& path, const Json& value) {
    if (auto made = nofollow::make_folders(path.parent_path()); !made) return fail(made.error());
    return state_file::write_atomic(path, value.dump(2), {.mode = 0600});
}

// `change` runs with the file's lock held, so it must not call read_json, list_items or
// update_json for the same file: that would deadlock.
Status update_json(const fs::path& path, const std::function<bool(Json&)>& change) {
    std::lock_guard lock(grants_file_lock(path));
    Json doc = grants_read_unlocked(path);
    if (!doc.is_object()) doc = Json::object();
    // A `change` that returns false leaves the file untouched, and the call still counts as a
    // success.
    if (!change(doc)) return {};
    return write_private(path, doc);
}

// The items file is keyed by project_id(project), unlike the grants file, which uses the project
// string itself. Entries that are not valid names are skipped, and the set sorts the rest and
// removes duplicates.
std::vector<std::string> list_items(const fs::path& data, const std::string& project) {
    if (project.empty()) return {};
    const Json doc = read_json(items_file(data));
    std::set<std::string> names;
    if (doc.is_object()) {
        auto it = doc.find(project_id(project));
        if (it != doc.end() && it->is_array())
            for (const auto& e : *it)
                if (e.is_string() && valid_name(e.get_ref<const std::string&>())) names.insert(e.get<std::string>());
    }
    return std::vector<std::string>(names.begin(), names.end());
}

Status add_item(const fs::path& data, const std::string& project, const std::string& name) {
    const std::string id = project_id(project);
    return update_json(items_file(data), [&](Json& doc) {
        std::set<std::string> names;
        // Reads the names from `doc` rather than through list_items, which would lock the same
        // mutex again. A stored ["B", "A", "B"] plus "C" is written as ["A", "B", "C"], so adding
        // a name twice changes nothing.
        if (auto it = doc.find(id); it != doc.end() && it->is_array())
            for (const auto& e : *it)
                if (e.is_string() && valid_name(e.get_ref<const std::string&>())) names.insert(e.get<std::string>());
        names.insert(name);
        doc[id] = std::vector<std::string>(names.begin(), names.end());
        return true;
    });
}

// Gives the form a source has in the grants file: a reference or an item name, not a secret value.
// No result means the source cannot be kept for this project.
std::optional<Json> grant_entry(const std::string& project, const Source& source) {
    Json entry = Json::object();
    switch (source.kind) {
    case Source::Kind::OnePassword:
        entry["source"] = "op";
        entry["reference"] = source.reference;
        return entry;
    case Source::Kind::Vault: {
        const std::string prefix = "secret:" + project_id(project) + ":";
        // A key of another project fails this test. With project id "ab12" the prefix
        // "secret:ab12:" has 12 characters, so "secret:ab12:TOKEN" is kept as the item "TOKEN".
        if (!source.key.starts_with(prefix)) return std::nullopt;
        entry["source"] = "keychain";
        entry["item"] = source.key.substr(prefix.size());
        return entry;
    }
    case Source::Kind::Pasted: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Source> project_grant(const fs::path& data, const std::string& project, const std::string& name) {
    if (project.empty()) return std::nullopt;
    const Json doc = read_json(grants_file(data));
    if (!doc.is_object()) return std::nullopt;
    auto p = doc.find(project);
    if (p == doc.end() || !p->is_object()) return std::nullopt;
    auto e = p->find(name);
    if (e == p->end() || !e->is_object()) return std::nullopt;
    auto source = e->find("source");
    if (source == e->end() || !source->is_string()) return std::nullopt;
    if (*source == "op") {
        auto ref = e->find("reference");
        if (ref == e->end() || !ref->is_string()) return std::nullopt;
        // A kept reference passes the same cleaning as one typed on the card, so an edited file
        // gets no easier treatment.
        auto cleaned = clean_op_ref(ref->get_ref<const std::string&>());
        if (!cleaned) return std::nullopt;
        return Source::op(std::move(*cleaned));
    }
    if (*source == "keychain") {
        auto item = e->find("item");
        if (item == e->end() || !item->is_string() || !valid_name(item->get_ref<const std::string&>()))
            return std::nullopt;
        // The file holds only the item's name. The key is rebuilt from the asking project, so an
        // entry cannot point into another project's items.
        return Source::vault(item_key(project, item->get_ref<const std::string&>()));
    }
    return std::nullopt;
}

Status save_project_grant(const fs::path& data, const std::string& project, const std::string& name,
                          const Source& source) {
    // Converted before the lock is taken, so a refused source leaves the file unread and
    // unchanged.
    auto entry = grant_entry(project, source);
    if (!entry) return fail("Only a reference or an item of this project is kept.");
    return update_json(grants_file(data), [&](Json& doc) {
        auto it = doc.find(project);
        if (it == doc.end() || !it->is_object()) doc[project] = Json::object();
        doc[project][name] = *entry;
        return true;
    });
}

Status forget_project_grant(const fs::path& data, const std::string& project, const std::string& name) {
    // A file that is not an object or lacks the project changes nothing.
    const fs::path path = grants_file(data);
    std::lock_guard lock(grants_file_lock(path));
    Json doc = grants_read_unlocked(path);
    if (!doc.is_object()) return {};
    auto it = doc.find(project);
    if (it == doc.end() || !it->is_object()) return {};
    // Erasing an absent name does nothing. When the last name goes, the project's empty object
    // goes too. The vault and the items file are not touched.
    it->erase(name);
    if (it->empty()) doc.erase(project);
    return write_private(path, doc);
}

Json sources(const fs::path& data, const std::string& project, const std::string& name, bool op_found,
             bool vault_available) {
    Json out = Json::object();
    out["op"] = op_found;
    out["keychain"] = vault_available;
    out["vault"] = kVaultName;
    out["items"] = list_items(data, project);
    auto grant = project_grant(data, project, name);
    // Turns the grant back into its file form, so the card gets the item's name instead of the
    // full vault key. It is null when nothing usable is kept.
    std::optional<Json> entry = grant ? grant_entry(project, *grant) : std::nullopt;
    out["grant"] = entry ? *entry : Json(nullptr);
    out["setup"] = setup_hints()[0];
    out["ttl"] = 300;
    return out;
}

}  // namespace corvex::secret_request
