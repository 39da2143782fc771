// The real runners bound to host sync's parts: a host through the move
// engine's `on_host`, this computer through its `mac`, and its secret test.
#include <chrono>
#include <string>
#include <vector>

#include "host_moves/host_sync.hpp"
#include "host_moves/remote_move.hpp"

namespace corvex::host_sync {

std::optional<std::string> secret_here(std::string_view path) { return remote_move::secret_like(path); }

Runner host_sh(const std::string& alias) { return remote_move::host_runner(alias); }

void push_ahead(const std::string& alias, HostRep& report) { push_ahead_with(host_sh(alias), report, secret_here); }

std::expected<HostRep, std::string> host_round(const std::string& alias, const std::vector<std::string>& folders,
                                               bool fetch) {
    return host_round_with(host_sh(alias), folders, fetch, secret_here);
}

HostRep host_report(const std::string& alias, const std::vector<Target>& targets) {
    return host_report_with(alias, targets, host_round);
}

}  // namespace corvex::host_sync
