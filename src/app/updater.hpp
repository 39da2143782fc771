// The updater's check: a signed update manifest at an https address, both of
// them settings in the data folder ("updater.json": "endpoint", "pubkey" and
// optionally "signature"). The manifest's minisign signature (Ed25519, plain
// or over its BLAKE2b-512 hash) must verify against the configured public key
// before anything in it is believed. No endpoint configured means no update.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/update_settings.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::updater {

inline constexpr std::string_view SETTINGS_FILE = "updater.json";
inline constexpr size_t MAX_MANIFEST_BYTES = 1 << 20;
inline constexpr size_t MAX_SIGNATURE_BYTES = 64 << 10;

// The settings from `data_dir`/updater.json; none when the file is missing.
// A file that does not parse is moved aside and counts as missing.
[[nodiscard]] Result<std::optional<Settings>> load_settings(const std::filesystem::path& data_dir);

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);

// Checks a minisign signature (the .minisig text, or that text in Base64) of
// `message`, including its trusted comment.
[[nodiscard]] Status verify(std::string_view message, std::string_view signature, const PublicKey& key);

// Compares two "1.2.3[-pre][+build]" versions (a leading "v" allowed); a
// pre-release is older than its release. None when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct Update {
    std::string version;
    std::string current_version;
    std::string date;
    std::string body;
    Json to_json() const;
};

// Gets the bytes at an address, at most `max_bytes`.
class Fetcher {
public:
    virtual ~Fetcher() = default;
    [[nodiscard]] virtual Result<std::string> get(const std::string& url, size_t max_bytes) = 0;
};

// Fetches with the `curl` program: https only (redirects too), 20 s per address.
Fetcher& curl_fetcher();

// What a check found. Without an update address nothing was looked for, which
// is not the same as finding no newer version.
struct Checked {
    bool source = true;            // false: no endpoint is set (or a managed feed emptied it)
    std::optional<Update> update;  // the newer version, when one is offered
    // null when up to date, {"noSource": true} without a source, else the update.
    Json to_json() const;
};

// Answers the newer version offered, none when the manifest's version is not
// newer than `current_version`, or that no endpoint is set (nothing fetched).
// Errors are sentences: a bad setting, a download failure, a signature that
// does not verify, a manifest without a valid version.
[[nodiscard]] Result<Checked> check(const std::optional<Settings>& settings, std::string_view current_version,
                                    Fetcher& fetcher);

}  // namespace corvex::updater
