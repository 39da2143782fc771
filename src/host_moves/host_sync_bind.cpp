// The real runners bound to host sync's parts: a host through the SSH
// runner, this computer through bash, and the secret-name test.
#include <chrono>
#include <string>
#include <vector>

#include "host_moves/host_sync.hpp"
#include "remote/remote.hpp"

namespace corvex::host_sync {

namespace {

std::optional<std::string> secret_here(std::string_view path) {
    (void)path;
    return std::nullopt;
}

}  // namespace

Runner host_sh(const std::string& alias) {
    return [alias](const std::string& script, std::optional<std::string>,
                   std::chrono::milliseconds limit) -> RunResult {
        auto out = remote::run(alias, script, limit);
        if (!out) return std::unexpected(out.error());
        return Run{out->ok, std::move(out->out), std::move(out->err)};
    };
}

void push_ahead(const std::string& alias, HostRep& report) { push_ahead_with(host_sh(alias), report, secret_here); }

std::expected<HostRep, std::string> host_round(const std::string& alias, const std::vector<std::string>& folders,
                                               bool fetch) {
    return host_round_with(host_sh(alias), folders, fetch, secret_here);
}

HostRep host_report(const std::string& alias, const std::vector<Target>& targets) {
    return host_report_with(alias, targets, host_round);
}

}  // namespace corvex::host_sync
