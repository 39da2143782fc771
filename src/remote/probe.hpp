// The host probe: in one ssh round trip, whether a host answers and is ready
// for agent sessions, with the newest probe of every alias cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace corvex::remote {

struct Probe {
    std::string alias;
    bool reachable = false;
    std::optional<std::string> error;
    std::optional<std::string> os;
    std::optional<std::string> arch;
    std::optional<std::string> claude;
    std::optional<std::string> corvex;
    std::optional<std::string> tmux;
    std::optional<std::string> git;
    std::string signed_in = "unknown";
    std::optional<std::string> auth_method;
    std::optional<std::uint32_t> cpus;
    std::optional<double> load;
    std::optional<std::uint64_t> mem_total;      // bytes
    std::optional<std::uint64_t> mem_available;  // bytes
    std::optional<std::string> home;
    std::uint64_t ms = 0;
    bool ready = false;
    bool governor = false;
    bool survives = false;
    bool daemon = false;
    std::optional<std::string> orch;
    std::optional<std::vector<std::string>> agents;

    // Every key in order; absent values are null, a load that is not finite too.
    Json to_json() const;
};

// The probe script.
std::string probe_script();

// Reads the sections of a reachable host's answer into `probe`.
void read_probe(std::string_view out, Probe& probe);

// Probes the host (25 s; once more after 1.5 s when the run fails or ssh
// ends with 255), caches and answers the record. Never fails.
Probe probe(const std::string& alias);

// The cached probe of `alias` when younger than `max_age`.
std::optional<Probe> cached(const std::string& alias, std::chrono::milliseconds max_age);

namespace testing {
// Replaces the monotonic clock of the cache and the pause between attempts.
void set_probe_timing(std::function<std::chrono::steady_clock::time_point()> now,
                      std::chrono::milliseconds pause);
void reset_probes();
}  // namespace testing

}  // namespace corvex::remote
