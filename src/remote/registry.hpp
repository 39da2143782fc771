// The host registry: the person's remote computers in "remote-hosts.json"
// in the data folder, read afresh by every user (nothing is cached).
//
// A file that cannot be read as a registry reads as a new registry; unlike
// the format's first readers, it is moved aside (".damaged") before anything
// else happens, so the next save cannot silently drop every host it held.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "remote/hostpool.hpp"

namespace corvex::remote {

enum class NoProxy { Mark, Refuse };

struct Host {
    std::string alias;
    std::string label;
    NoProxy no_proxy = NoProxy::Mark;
    bool operator==(const Host&) const = default;
};

struct Registry {
    std::vector<Host> hosts;
    std::string default_host = "local";  // "default" in the file
    bool queen_remote = false;
    hostpool::MacAgents mac_agents;

    bool operator==(const Registry&) const = default;
    // The file's form: "hosts", "default", "queen_remote", and "mac_agents"
    // only when not at its defaults; "no_proxy" only for "refuse".
    Json to_json() const;
    // The file's rules: "hosts" and "default" required, "queen_remote"
    // defaults to true, unknown keys ignored; a wrong type or an unknown
    // "no_proxy" value gives none.
    static std::optional<Registry> from_json(const Json& doc);
};

// The registry in `folder`; a missing file gives a new registry, a damaged
// one is moved aside and gives a new registry (the page's next load names
// it), one that cannot be read gives a new registry and stays. Host-pool
// settings come back cleaned; aliases are handed out as written.
Registry load(const std::filesystem::path& folder);

struct Loaded {
    Registry registry;
    // Where a damaged file was set aside, by this load or an earlier one
    // the page did not hear of; empty when none was.
    std::filesystem::path damaged;
};

// The registry for the page: as `load`, but a file that cannot be read
// refuses with the sentence that names it, so the page saves nothing over it.
[[nodiscard]] Result<Loaded> load_for_page(const std::filesystem::path& folder);

// Cleans (valid unique aliases, labels trimmed to 60 characters, pool
// settings, a default that names a kept host or "local") and writes the
// registry; answers what was written, or the sentence of a file there that
// cannot be read (never replaced) or the system's error sentence.
[[nodiscard]] Result<Registry> save(const std::filesystem::path& folder, Registry registry);

// The aliases of the registry in the folder given to `init`; empty before.
std::vector<std::string> registered_hosts();

// The host's no-proxy setting in the registry of `folder` (Mark when not registered).
NoProxy no_proxy(const std::filesystem::path& folder, std::string_view alias);

// At start-up: writes a one-host registry for the build host of earlier
// versions when no registry exists and signs of that host are found (its
// alias in ~/.ssh/config, "remote-hosted.txt", a host run, or its old
// control socket). Answers whether it wrote one.
bool keep_legacy_registry(const std::filesystem::path& data_folder, const std::filesystem::path& home);

}  // namespace corvex::remote
