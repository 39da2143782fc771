// The local SSH key: an Ed25519 key pair in ~/.ssh made on request (never
// over an existing file), and the public half of a key shown with its
// fingerprint. Key files are read only inside ~/.ssh.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::remote_setup {

struct PubKey {
    std::string path;  // the private key's path
    std::string public_key;
    std::string fingerprint;
    bool made = false;
    Json to_json() const;  // {"path", "public", "fingerprint", "made"}
};

// Makes id_ed25519 when there is none, else finds or makes
// id_ed25519_corvex; one call at a time (ssh-keygen within 10 s).
[[nodiscard]] std::expected<PubKey, std::string> create_key();

// The key at `path` (private or ".pub", absolute or "~/...", inside ~/.ssh).
[[nodiscard]] std::expected<PubKey, std::string> public_key(std::string_view path);

}  // namespace corvex::remote_setup
