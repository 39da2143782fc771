#include "support/npm_peers.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"

namespace corvex::test {

namespace fs = std::filesystem;

namespace {

std::optional<nlohmann::json> read_json(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

std::optional<fs::path> on_path(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::expected<NpmPeers, std::string> npm_peers(std::string_view package) {
    const fs::path folder = fs::path(CORVEX_SOURCE_DIR) / "tests" / "peers";
    const std::string install =
        "Install the test peers first: `bash scripts/bootstrap test` does, or `npm ci --ignore-scripts --prefix " +
        folder.string() + "`.";
    auto lock = read_json(folder / "package-lock.json");
    const std::string key = "node_modules/" + std::string(package);
    if (!lock || !(*lock)["packages"].contains(key)) {
        return std::unexpected("tests/peers/package-lock.json does not pin " + std::string(package) + ".");
    }
    const auto pinned = (*lock)["packages"][key].value("version", "");
    auto installed = read_json(folder / key / "package.json");
    if (!installed) return std::unexpected(std::string(package) + " is not installed in " + folder.string() + ". " + install);
    if (installed->value("version", "") != pinned) {
        return std::unexpected(std::string(package) + " " + installed->value("version", "?") + " is installed, the lockfile pins " +
                               pinned + ". " + install);
    }
    auto node = on_path("node");
    if (!node) return std::unexpected(std::string("node is not on PATH. ") + install);
    return NpmPeers{.node = *node, .folder = folder};
}

}  // namespace corvex::test
