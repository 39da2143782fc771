// The protocol peers from npm that tests run with real node: tests/peers
// holds their package.json and its lockfile, and scripts/bootstrap installs
// them there with `npm ci --ignore-scripts`. A test that needs one fails
// with what to run when they are missing or stale; it never skips.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvex::test {

struct NpmPeers {
    std::filesystem::path node;    // the node program found on PATH
    std::filesystem::path folder;  // tests/peers, beside its node_modules
};

// Node and the peers' folder when node_modules holds `package` at the
// version the lockfile pins; otherwise a sentence saying how to install it.
std::expected<NpmPeers, std::string> npm_peers(std::string_view package);

}  // namespace corvex::test
