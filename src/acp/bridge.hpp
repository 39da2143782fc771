// The adapters ("bridges") that let some agents speak the Agent Client
// Protocol: Node.js packages installed into the app's data folder at exactly
// the versions of a package lock built into the app.
//
// Nothing downloaded runs unchecked. npm installs with lifecycle scripts off,
// empty user and global configuration, none of the person's npm variables
// and an https registry; it checks every package against the lock's SHA-512
// digests as it downloads. The installed tree is then checked against the
// pinned lock (same lock, every package folder listed there at its pinned
// version, nothing else, no links) before it is moved into place with one
// rename, and again every time the session start asks for it.
//
// Layout: <data folder>/acp-bridges/<package, "@" dropped, "/" as "-">/<version>;
// ".setup.lock" (the set-up's process id) while a set-up runs; ".stage-<pid>-<ns>"
// folders of set-ups under way.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "acp/seams.hpp"
#include "base/error.hpp"

namespace corvex::acp_bridge {

namespace fs = std::filesystem;

// The lock npm made for the Codex bridge (bridge_lock.cpp).
extern const std::string_view kCodexLock;

// The oldest Node.js major version a bridge runs on.
inline constexpr std::uint32_t kMinNode = 20;

struct Bridge {
    std::string package;  // the npm package
    std::string version;
    std::string bin;     // the key of its program in the package's "bin"
    std::string label;   // "the Codex bridge", in every message
    std::string native;  // what the set-up note says it brings along
    std::string_view lock;
};

// The Codex bridge.
const Bridge& codex();

// The known bridge of an npm package; none for any other name.
std::optional<Bridge> for_package(std::string_view package);

// Where the set-up fetches from, and its limits (tests shorten them).
struct Settings {
    std::string registry = "https://registry.npmjs.org/";
    std::string registry_host = "registry.npmjs.org";
    std::string node_host = "nodejs.org";
    std::chrono::milliseconds npm_limit = std::chrono::seconds(300);
    std::chrono::milliseconds runner_limit = std::chrono::seconds(10);
    std::chrono::seconds stale_lock = std::chrono::seconds(360);
};

// "Setting up <label> needs Node.js 20 or newer. Install Node.js from <host>, then look again."
std::string needs_node(const Bridge& bridge, const Settings& settings = {});
// "Set up installs codex-acp 2.6.0 from <registry host> into the app's folder, with <native>."
std::string setup_note(const Bridge& bridge, const Settings& settings = {});

// <data folder>/acp-bridges.
fs::path root();
// The bridge's folder under a bridges folder.
fs::path dir_in(const fs::path& bridges, const Bridge& bridge);

// Checks an installed tree against the pinned lock; the first fault's text.
[[nodiscard]] Status verify_tree(const fs::path& dir, std::string_view lock);

// The bridge's program in an install folder, when the tree is intact.
struct Program {
    fs::path path;
    bool node_script = false;
};
std::optional<Program> resolve_in(const fs::path& dir, const Bridge& bridge);

// How to run the bridge installed under `bridges`: a Node script through the
// runner (`node` in npm's folder, the name's folder as found and not a
// link's target; else `node` on the login PATH), any other program itself.
// None when it is not installed, not intact or has no runner.
std::optional<acp::Installed> installed_in(const fs::path& bridges, const Bridge& bridge);
// `installed_in(root(), ...)` for the bridge of `package`; none for others.
std::optional<acp::Installed> installed(const std::string& package);

// npm is found on the login PATH with a `node` beside it.
bool can_set_up();

// The major version in `node --version` output ("v20.1.0" → 20), or none.
std::optional<std::uint32_t> node_major(std::string_view output);

// What npm's standard error says when it fails: its error code (or none),
// the reason for the person and the detail (its last line that says something).
struct NpmFault {
    std::optional<std::string> code;
    std::string reason;
    std::string detail;
    bool operator==(const NpmFault&) const = default;
};
NpmFault npm_fault(std::string_view stderr_text, const Settings& settings = {});

using Progress = std::function<void(std::string_view step)>;  // "download", "check", "done"

// Sets the bridge up under `bridges` with the npm at `npm`: see the header.
// A set-up already under way in this app is waited for; one under way in
// another app (a ".setup.lock" younger than the stale limit) refuses.
[[nodiscard]] Status set_up_in(const fs::path& bridges, const Bridge& bridge, const fs::path& npm,
                               const std::optional<std::string>& login_path, const Progress& progress,
                               const Settings& settings = {});

}  // namespace corvex::acp_bridge
