/*
 * Keeps the model-access choices as a JSON file and edits them. Reading goes through store_read
 * and from_text, writing through to_text and save_to. The apply_ functions change only the Store
 * they are given and leave saving to the caller, while set_key and remove_key write the file, call
 * the vault and undo the file when the vault refuses. Nothing here takes the access lock, so a
 * caller that changes the store has to hold it.
 */
#include "access/store.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "access_tables/tables.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"

namespace corvex::access {

namespace fs = std::filesystem;

namespace {

std::mutex g_dir_mutex;
std::optional<fs::path> g_data_dir;

// The store file is small; anything larger is not ours.
constexpr std::uintmax_t kStoreMaxBytes = 1u << 20;

std::optional<std::vector<std::string>> store_text_list(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Takes 8 to 512 bytes of printable ASCII without spaces ('!' is 0x21, '~' is 0x7E), so a key with
// a line break or blank inside is refused.
bool looks_like_key(std::string_view key) {
    if (key.size() < 8 || key.size() > 512) return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return c >= '!' && c <= '~'; });
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Puts the file back as it was before a change whose vault call failed.
void store_restore(const fs::path& path, const std::optional<Store>& before) {
    if (before) {
        (void)save_to(path, *before);
    } else {
        std::error_code ec;
        fs::remove(path, ec);
    }
}

// The store as read, and whether a file was there to read. A file that is
// not a store is moved aside; a link, pipe or device in its place is left
// alone and refused, so that no change replaces it.
Result<std::pair<Store, bool>> store_read(const fs::path& path) {
    auto bytes = state_file::read_file(path, kStoreMaxBytes);
    // A file that is too large is no error here: it falls through to move_aside, like text that
    // does not parse. Other read failures are returned, with the file left where it is.
    if (!bytes && bytes.error().why != state_file::Unread::Why::TooLarge) return fail(bytes.error().error);
    if (bytes && !*bytes) return std::pair<Store, bool>{Store{}, false};
    if (bytes) {
        if (auto store = from_text(**bytes)) return std::pair<Store, bool>{std::move(*store), true};
    }
    (void)state_file::move_aside(path);
    return std::pair<Store, bool>{Store{}, false};
}

}  // namespace

// Allocated once and not freed, so the lock stays usable for threads still running while static
// objects are destroyed at exit.
Poisonable<AccessLockTag>& lock() {
    static Poisonable<AccessLockTag>* const held = new Poisonable<AccessLockTag>();
    return *held;
}

void init(const fs::path& dir) {
    std::lock_guard guard(g_dir_mutex);
    if (!g_data_dir) g_data_dir = dir;
}

std::optional<fs::path> data_dir() {
    std::lock_guard guard(g_dir_mutex);
    return g_data_dir;
}

std::optional<fs::path> store_path() {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    return *dir / "model-access.json";
}

std::string to_text(const Store& store) {
    Json doc = Json::object();
    doc["keys"] = store.keys;
    Json map = Json::object();
    for (const auto& [agent, prov] : store.map) map[agent] = prov;
    doc["map"] = std::move(map);
    doc["helpers"] = store.helpers;
    doc["custom_base"] = store.custom_base;
    return doc.dump(2);
}

// A missing member leaves its field empty, so {} is a valid empty store; members with other names
// are ignored and disappear at the next save. A repeated key sets a flag during parsing, and the
// whole document is refused afterwards.
std::optional<Store> from_text(std::string_view text) {
    bool repeated = false;
    JsonParseOptions options;
    options.on_repeated_key = [&](std::string_view, std::string_view) { repeated = true; };
    auto doc = parse_json(text, options);
    if (!doc || repeated || !doc->is_object()) return std::nullopt;
    Store store;
    if (auto it = doc->find("keys"); it != doc->end()) {
        auto list = store_text_list(*it);
        if (!list) return std::nullopt;
        store.keys = std::move(*list);
    }
    if (auto it = doc->find("map"); it != doc->end()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [agent, prov] : it->items()) {
            if (!prov.is_string()) return std::nullopt;
            store.map[agent] = prov.get<std::string>();
        }
    }
    if (auto it = doc->find("helpers"); it != doc->end()) {
        auto list = store_text_list(*it);
        if (!list) return std::nullopt;
        store.helpers = std::move(*list);
    }
    if (auto it = doc->find("custom_base"); it != doc->end()) {
        if (!it->is_string()) return std::nullopt;
        store.custom_base = it->get<std::string>();
    }
    return store;
}

// Turns a refusal into an empty store, which suits reading only: saving a change made on that
// result could replace what was refused.
Store load_from(const fs::path& path) {
    auto read = store_read(path);
    return read ? read->first : Store{};
}

Result<Store> read_for_change(const fs::path& path) {
    TRY(auto read, store_read(path));
    return std::move(read.first);
}

Store load() {
    auto path = store_path();
    return path ? load_from(*path) : Store{};
}

Status save_to(const fs::path& path, const Store& store) {
    auto written = state_file::write_atomic(path, to_text(store));
    if (!written) return fail(written.error().message, written.error().detail);
    return {};
}

// The checks come first, so a refused key touches neither the key list nor the vault. The file is
// saved before the vault call because old_store can undo it, whereas the vault's previous value is
// not kept here and could not be put back.
Result<Store> set_key(Vault& vault, const fs::path& path, const std::string& provider_id, const std::string& key) {
    if (!vault.available()) return fail(std::string(kVaultMissing));
    if (!access_tables::provider(provider_id)) return fail("Unknown provider.");
    const std::string trimmed(utf8::trim(key));
    if (!looks_like_key(trimmed)) return fail("That doesn't look like an API key.");
    TRY(auto read, store_read(path));
    auto [old_store, existed] = std::move(read);
    if (provider_id == "custom" && old_store.custom_base.empty()) return fail("Set the custom base URL first.");
    Store next = old_store;
    if (!contains(next.keys, provider_id)) next.keys.push_back(provider_id);
    // False when the provider is already listed: with keys ["custom"], a new key for custom leaves
    // the list as it is, so only the vault changes and a failure has nothing to restore.
    const bool saved = next != old_store;
    if (saved) TRY_VOID(save_to(path, next));
    if (auto stored = vault.set(provider_id, trimmed); !stored) {
        if (saved) store_restore(path, existed ? std::optional<Store>(old_store) : std::nullopt);
        return fail(stored.error());
    }
    return next;
}

// Also drops the map entries that use the provider, so no agent keeps pointing at a removed key.
// The file is written even when nothing changed, so a vault failure restores it without a `saved`
// test.
Result<Store> remove_key(Vault& vault, const fs::path& path, const std::string& provider_id) {
    if (!access_tables::provider(provider_id)) return fail("Unknown provider.");
    TRY(auto read, store_read(path));
    auto [old_store, existed] = std::move(read);
    Store next = old_store;
    std::erase(next.keys, provider_id);
    std::erase_if(next.map, [&](const auto& entry) { return entry.second == provider_id; });
    TRY_VOID(save_to(path, next));
    if (auto removed = vault.remove(provider_id); !removed) {
        store_restore(path, existed ? std::optional<Store>(old_store) : std::nullopt);
        return fail(removed.error());
    }
    return next;
}

// An empty provider id clears the agent's choice together with its helper mark. Otherwise the
// agent, the route and the key are checked before the map is touched, so a failure leaves the
// store as it was. Changing from one provider to another keeps the helper mark.
Status apply_map(Store& store, const std::string& agent_id, const std::string& provider_id) {
    const access_tables::AgentRow* agent = access_tables::agent_row(agent_id);
    if (!agent) return fail("Unknown agent: " + utf8::shortened(agent_id));
    if (provider_id.empty()) {
        store.map.erase(agent_id);
        std::erase(store.helpers, agent_id);
        return {};
    }
    const access_tables::ProviderSpec* prov = access_tables::provider(provider_id);
    if (!prov || !access_tables::route_for(*agent, *prov)) return fail("This agent can't use that provider's key.");
    if (!contains(store.keys, provider_id)) return fail("Add that provider's key first.");
    store.map[agent_id] = provider_id;
    return {};
}

Status apply_helper(Store& store, const std::string& agent_id, bool on) {
    if (on && !store.map.contains(agent_id)) return fail("Choose a key for this agent first.");
    // Erasing first keeps an agent from being listed twice; turning on one that is already on
    // moves it to the end.
    std::erase(store.helpers, agent_id);
    if (on) store.helpers.push_back(agent_id);
    return {};
}

Status apply_base(Store& store, const std::string& text) {
    if (utf8::trim(text).empty()) {
        store.custom_base.clear();
        return {};
    }
    TRY(std::string cleaned, clean_base(text));
    store.custom_base = std::move(cleaned);
    return {};
}

// Outer blanks and trailing slashes go before the checks, so an ending "/v1//" becomes "/v1",
// while a scheme with nothing after it loses its slashes and is refused. The limit of 300 counts
// the bytes that are left.
Result<std::string> clean_base(std::string_view text) {
    std::string_view t = utf8::trim(text);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    // The character after the host has to be ':' or '/', so a longer name that merely begins with
    // localhost does not pass. Reading it stays in range, because text equal to the host has
    // already returned.
    auto loopback = [&] {
        for (std::string_view host : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
            if (t == host) return true;
            if (t.starts_with(host) && (t[host.size()] == ':' || t[host.size()] == '/')) return true;
        }
        return false;
    };
    bool blank = false;
    for (std::size_t pos = 0; pos < t.size();) {
        auto c = utf8::next(t, pos);
        if (!c || utf8::is_space(*c)) {
            blank = true;
            break;
        }
    }
    if (t.empty() || t.size() > 300 || blank || !(t.starts_with("https://") || loopback()))
        return fail("The base URL must start with https:// (http:// only for localhost).");
    return std::string(t);
}

namespace testing {
// Unlike init, this overwrites a folder already set; after none, the next init takes effect again.
void set_data_dir(std::optional<fs::path> dir) {
    std::lock_guard guard(g_dir_mutex);
    g_data_dir = std::move(dir);
}
}  // namespace testing

}  // namespace corvex::access
