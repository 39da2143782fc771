// The access state every model-access command answers: providers and their
// keys, the map, helper marks, fits, the keyring, the proxy, the sessions'
// decisions and the model variables the person's own set-up sets.
#pragma once

#include <functional>

#include "access/store.hpp"
#include "access/vault.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::access {

Json state_of(const Store& store, Vault& vault);

// A change of the store under the model-access lock, saved, answered as the
// state of the saved store.
using Change = std::function<Status(Store&)>;
[[nodiscard]] Result<Json> edit(const Change& change);

// The two key changes under the lock, answered as the state.
[[nodiscard]] Result<Json> set_key_state(const std::string& provider_id, const std::string& key);
[[nodiscard]] Result<Json> remove_key_state(const std::string& provider_id);

}  // namespace corvex::access
