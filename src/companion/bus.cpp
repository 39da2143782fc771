/*
 * Works out the companion's data folder from the environment, with the home folder as last resort,
 * and formats UTC times.
 */
#include "companion/bus.hpp"

#include "base/utc.hpp"

#include <cstdlib>

#include "platform/platform.hpp"

namespace corvex::bus {
namespace {

namespace fs = std::filesystem;

// An environment value that names an absolute path, or an empty path.
fs::path absolute_env(const char* name) {
    auto v = platform::env_text(name);
    // An empty path means unset, which lets data_dir fall through to its next choice.
    if (!v || v->empty() || v->front() != '/') return {};
    return fs::path(*v);
}

}  // namespace

fs::path data_dir() {
    if (auto d = absolute_env("COR_VEX_DATA_DIR"); !d.empty()) return d;
    if (auto x = absolute_env("XDG_DATA_HOME"); !x.empty()) return x / "cor-vex";
    return platform::home() / ".local" / "share" / "cor-vex";
}

std::string rfc3339(std::uint64_t seconds, std::uint32_t micros) {
    char buf[40];
    // The helper's return value bounds the text, so `buf` needs no terminator.
    return std::string(buf, utc::rfc3339(buf, seconds, micros));
}

}  // namespace corvex::bus
