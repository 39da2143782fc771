/*
 * Keeps one rising stop mark, so that stopping run 5 also stops runs 1 to 4 while run 6 goes on,
 * and chooses the consent flag by the companion's version.
 */
#include "cloud/connect_run.hpp"

#include "gateway/local_setup.hpp"

namespace corvex::cloud_connect {

std::atomic<std::uint64_t> STOPPED{0};

void raise_stop(std::uint64_t run) {
    std::uint64_t seen = STOPPED.load();
    // compare_exchange reloads `seen` on failure, so a concurrent higher value ends the loop.
    while (seen < run && !STOPPED.compare_exchange_weak(seen, run)) {
    }
}

bool is_stopped(std::uint64_t run) { return STOPPED.load() >= run; }

std::vector<std::string> runtime_consent_args_of(const std::filesystem::path& exe,
                                                 const std::optional<std::map<std::string, std::string>>& env) {
    auto line = local_setup::version_line_of(exe, env);
    if (!line) return {};
    auto version = local_setup::parse_version(*line);
    if (!version) return {};
    const auto [major, minor, patch] = *version;
    // Compares part by part: 3.12.17, 3.13.0 and 4.0.0 pass, while 3.12.16 and 2.20.30 do not.
    const bool recent = major > 3 || (major == 3 && (minor > 12 || (minor == 12 && patch >= 17)));
    if (!recent) return {};
    return {"--accept-runtime"};
}

}  // namespace corvex::cloud_connect
