// The person's model-access choices: which providers have a key, which key
// each agent uses, which agents may use it for helper calls and the custom
// provider's base URL. Kept in "model-access.json"; the keys themselves live
// only in the vault.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "access/vault.hpp"
#include "base/error.hpp"
#include "base/poison_lock.hpp"

namespace corvex::access {

struct Store {
    std::vector<std::string> keys;               // provider ids, in the order added
    std::map<std::string, std::string> map;      // agent id to provider id
    std::vector<std::string> helpers;            // agent ids
    std::string custom_base;
    bool operator==(const Store&) const = default;
};

inline constexpr std::string_view kNotReady = "The app's data folder is not ready.";
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Serialises every change of the store and the spend days' file.
struct AccessLockTag {};
Poisonable<AccessLockTag>& lock();

// Remembers the data folder once; later calls change nothing.
void init(const std::filesystem::path& data_dir);
std::optional<std::filesystem::path> data_dir();
// <data folder>/model-access.json, none before `init`.
std::optional<std::filesystem::path> store_path();

// The store's text: two-space indentation, no final line feed.
std::string to_text(const Store& store);
// The store of a text; none for text that is not such a document (a key
// given twice or a value of the wrong type included).
std::optional<Store> from_text(std::string_view text);

// The store at `path`. A missing file is an empty store; a file that does not
// read as a store is moved aside (".damaged") and reads as empty.
Store load_from(const std::filesystem::path& path);
// As `load_from`, but a link, pipe or device in the file's place is refused
// (its sentence), so that a change never replaces it.
[[nodiscard]] Result<Store> read_for_change(const std::filesystem::path& path);
// The store at `store_path`, empty before `init`.
Store load();
// Written whole to a temporary sibling and renamed into place, 0600.
[[nodiscard]] Status save_to(const std::filesystem::path& path, const Store& store);

// The edits. The key changes keep the file and the vault in step: a refused
// vault call puts the file back as it was.
[[nodiscard]] Result<Store> set_key(Vault& vault, const std::filesystem::path& path, const std::string& provider_id,
                                    const std::string& key);
[[nodiscard]] Result<Store> remove_key(Vault& vault, const std::filesystem::path& path,
                                       const std::string& provider_id);
[[nodiscard]] Status apply_map(Store& store, const std::string& agent_id, const std::string& provider_id);
[[nodiscard]] Status apply_helper(Store& store, const std::string& agent_id, bool on);
[[nodiscard]] Status apply_base(Store& store, const std::string& text);
[[nodiscard]] Result<std::string> clean_base(std::string_view text);

namespace testing {
// Replaces the remembered data folder (none: as before `init`).
void set_data_dir(std::optional<std::filesystem::path> dir);
}  // namespace testing

}  // namespace corvex::access
