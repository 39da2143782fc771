// Secret values and where they come from: the rules every name, value and
// 1Password reference keeps, the project's item keys in the vault, the
// environment of one request and reading a value from its source.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/vault.hpp"
#include "base/error.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::secret_request {

// A value in memory: owns its bytes and wipes them when it goes; it has no
// printed form but "Secret(redacted)".
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : m_value(std::move(value)) {}
    Secret(const Secret& other) : m_value(other.m_value) {}
    Secret& operator=(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    ~Secret();

    const std::string& reveal() const { return m_value; }
    bool empty() const { return m_value.empty(); }
    static std::string_view debug() { return "Secret(redacted)"; }

private:
    void wipe();
    std::string m_value;
};

// Wipes a string's bytes in place (before it is freed or reused).
void wipe(std::string& text);

// The vault's name as the person sees it.
inline constexpr std::string_view kVaultName = access::kVaultName;

struct Source {
    enum class Kind { OnePassword, Vault, Pasted };
    Kind kind = Kind::Pasted;
    std::string reference;  // the cleaned op:// reference
    std::string key;        // the item key in the vault
    Secret value;           // the pasted value

    static Source op(std::string ref) { return {Kind::OnePassword, std::move(ref), {}, {}}; }
    static Source vault(std::string key) { return {Kind::Vault, {}, std::move(key), {}}; }
    static Source pasted(Secret v) { return {Kind::Pasted, {}, {}, std::move(v)}; }
    // "1Password", "system keyring", "pasted".
    std::string label() const;
};

bool valid_name(std::string_view name);
[[nodiscard]] Status check_value(std::string_view value);
[[nodiscard]] Result<std::string> clean_op_ref(std::string_view text);
// The first 6 bytes of the SHA-256 of the project text, lower-case hex.
std::string project_id(std::string_view project);
// "secret:<project id>:<item>".
std::string item_key(std::string_view project, std::string_view item);

// The three hints for setting up 1Password.
const std::vector<std::string>& setup_hints();

struct Env {
    std::filesystem::path data;
    std::filesystem::path logbook;
    std::optional<std::filesystem::path> op;
    std::chrono::seconds ttl{300};
    std::shared_ptr<access::Vault> vault;
    std::function<void(const std::string&)> note;
    // How long `op` may take (90 s; tests shorten it).
    std::chrono::seconds op_limit{90};

    // The environment of a request of the running app: the data folder, its
    // logbook, `op` looked up, 300 s, the app's vault, notes as "secret-note".
    static Env app(command::Host* host);
};

inline constexpr std::string_view kOpFailed =
    "1Password could not read the source the person picked. They see why in the app; ask them before you ask again.";

// Reads the value once. 1Password failures are told to the person through
// `env.note`; the agent gets the fixed sentence.
[[nodiscard]] Result<Secret> resolve(const Env& env, const Source& source);

}  // namespace corvex::secret_request
