/*
 * Works out where this computer's Landing host keeps "status.json" from the host's TOML
 * configuration under the data folder. It does not check that the status file exists; that shows
 * when it is read.
 */
#include "landing/status_file.hpp"

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "base/state_file.hpp"
#include "base/utf8.hpp"

namespace corvex::landing {
namespace {

namespace fs = std::filesystem;

// The host's configuration is a few lines; a larger file is no configuration.
constexpr std::uintmax_t kConfigMax = 1u << 20;

// Broken TOML, a missing or non-string `state_dir` and a blank one all give none, and the caller
// then keeps its default folder "queue/state".
std::optional<std::string> state_dir_of(std::string_view text) {
    try {
        const toml::table table = toml::parse(text);
        if (const auto* value = table.get_as<std::string>("state_dir")) {
            std::string_view trimmed = utf8::trim(value->get());
            if (!trimmed.empty()) return std::string(trimmed);
        }
    } catch (const toml::parse_error&) {
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> local_status_file(const fs::path& data_dir, const std::optional<fs::path>& home) {
    const fs::path queue = data_dir / "queue";
    const fs::path etc = queue / "etc";
    auto text = state_file::read_bytes(etc / "corvex-host.toml", kConfigMax);
    if (!text || !*text || !utf8::valid(**text)) return std::nullopt;
    const fs::path home_dir = home.value_or(fs::path());
    fs::path state = queue / "state";
    if (auto s = state_dir_of(**text)) {
        if (*s == "~") {
            state = home_dir;
        } else if (s->starts_with("~/") || s->starts_with("~\\")) {
            // Both characters are cut: a remaining leading "/" would make the right side absolute,
            // and the join would discard the home folder.
            state = home_dir / s->substr(2);
        } else if (fs::path(*s).is_absolute()) {
            state = *s;
        } else {
            // A relative folder counts from the configuration's own folder, so "../data" leads to
            // "queue/etc/../data".
            state = etc / *s;
        }
    }
    return state / "status.json";
}

}  // namespace corvex::landing
