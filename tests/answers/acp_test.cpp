// Answer cases of the Agent Client Protocol client (support/answer_cases.hpp).
// The Codex bridge is set up by the shared fake npm, which puts in place a
// tree of the pinned lock's packages (each an empty package at its version).
#include <nlohmann/json.hpp>

#include "acp/bridge.hpp"
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

// What `npm ci` of the Codex bridge's pinned lock installs, as far as the
// app's check reads it: every package the lock names, at its version, and
// the adapter's program.
void codex_bridge_tree(AnswerPlace& place) {
    const fs::path tree = place.root() / "codex-tree";
    const Json lock = Json::parse(acp_bridge::kCodexLock);
    const acp_bridge::Bridge& bridge = acp_bridge::codex();
    for (const auto& [key, entry] : lock["packages"].items()) {
        if (key.empty() || entry.value("optional", false) || entry.value("dev", false)) continue;
        Json manifest = {{"name", key.substr(key.rfind("node_modules/") + 13)}, {"version", entry["version"]}};
        if (key == "node_modules/" + bridge.package) {
            manifest["bin"] = {{bridge.bin, "dist/index.js"}};
            write_file(tree / key / "dist/index.js", "#!/usr/bin/env node\n");
        }
        write_file(tree / key / "package.json", manifest.dump());
    }
    write_file(place.root() / "npm.json", Json{{"tree", tree.string()}}.dump());
    link_fake(place, "npm");
    link_fake(place, "node");
    place.env("FAKE_NPM_SCENARIO", (place.root() / "npm.json").string());
    place.env("FAKE_NODE_VERSION", "v20.11.1");
}

const AnswerCases g_acp_cases{{
    {.command = "acp_bridge_setup", .payload = R"({"agent": "codex"})", .prepare = codex_bridge_tree},
}};

}  // namespace
}  // namespace corvex::test
