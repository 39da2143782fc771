// Which cloud each team vault was last seen connected to, kept in
// "vault-clouds.json" in the data folder ({"v": 2, "vaults": {id: {"cloud":
// origin, "at": ms}}}, ids trimmed and lower-cased, written in id order, at
// most 512 proofs, the oldest leaving first). A file that does not parse is
// moved aside as ".damaged" rather than overwritten; a file of another
// version counts as empty and is replaced by the next proof.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::vault_cloud {

inline constexpr std::string_view kFile = "vault-clouds.json";
inline constexpr std::size_t kMaxProofs = 512;

// The origin of a cloud address: lower-cased scheme, "://", host with port
// (user information and everything from the first "/", "?" or "#" dropped);
// none without "://", a scheme or a host.
std::optional<std::string> origin(std::string_view url);

// The origin the vault was last proven against; none when unknown.
std::optional<std::string> proven(std::string_view vault);

// Records that the vault is connected to the cloud at `url`. Answers whether
// the proof was written (false for an empty id, an address without origin,
// or a write that failed).
bool confirm(std::string_view vault, std::string_view url);

namespace testing {
// Replaces the clock (milliseconds since the Unix epoch); empty restores it.
void set_now_ms(std::function<std::uint64_t()> now);
}  // namespace testing

}  // namespace corvex::vault_cloud
