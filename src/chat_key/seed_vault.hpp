// Where the device keys' seeds are kept when tests replace the system
// keyring, so the signing paths above the key store run without a Secret
// Service.
#pragma once

#include <memory>

#include "access/vault.hpp"

namespace corvex::chat_key {

// Keeps every kind's seed in `vault` (null: the system keyring again). Not a
// nested `testing` namespace: test files inside `chat_key` name gtest's.
void set_seed_vault_for_tests(std::shared_ptr<access::Vault> vault);

}  // namespace corvex::chat_key
