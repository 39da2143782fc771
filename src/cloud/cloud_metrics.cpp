/*
 * Switches the companion's host metrics upload on or off and reports success only when the run's
 * output confirms it. The registered command calls set_upload, which takes the connection slot,
 * finds the companion, runs it with the login environment and hands the result to took. The only
 * shared state is the atomic run limit.
 */
#include "cloud/cloud_metrics.hpp"

#include <atomic>

#include "base/utf8.hpp"
#include "cloud/cloud_connect.hpp"
#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/instance.hpp"
#include "platform/shellenv.hpp"

namespace corvex::cloud_metrics {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::nanoseconds kLimit = 15s;
std::atomic<std::int64_t> g_limit{0};

// The limit is stored as a nanosecond count; zero or a negative count selects kLimit.
std::chrono::nanoseconds limit() {
    const auto v = g_limit.load();
    return v > 0 ? std::chrono::nanoseconds(v) : kLimit;
}

}  // namespace

bool took(const cloud_sign_out::RunResult& result, bool on) {
    if (!result.exited || result.code != 0) return false;
    const std::string value = on ? "true" : "false";
    const std::string updated = "Updated cloud.metrics_upload = " + value;
    const std::string already = "cloud.metrics_upload is already set to " + value + " \u2014 unchanged.";
    std::string_view rest = result.out;
    for (;;) {
        const std::size_t end = rest.find('\n');
        // On the last line end is npos, so substr takes all that is left and the loop stops after
        // comparing it.
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utf8::trim(line);
        if (line == updated || line == already) return true;
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end + 1);
    }
}

std::expected<void, std::string> set_upload(bool on) {
    // The slot stays held until this function returns, so it covers the whole run as well as the
    // lookup.
    auto held = cloud_connect::turn();
    if (!held) return std::unexpected(std::string(kBusy));
    auto exe = instance::binary();
    if (!exe) return std::unexpected(std::string(kNotInstalled));
    std::vector<std::pair<std::string, std::string>> env;
    if (auto login = shellenv::login_env()) env.assign(login->begin(), login->end());
    auto command = cloud_connect::connect_command(
        *exe, cloud_connect::run_dir(), {"config", "set", "cloud.metrics_upload", on ? "true" : "false"}, env);
    auto ran = cloud_sign_out::run(std::move(command), limit());
    // A run that failed and one that exited without confirming both give kNotChanged; the run's
    // own error text is not passed on.
    if (!ran || !took(*ran, on)) return std::unexpected(std::string(kNotChanged));
    return {};
}

void register_commands(command::Registry& registry) {
    registry.add("cloud_metrics_upload", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudMetricsUpload::read(call));
        return command::frame::value_or_error([on = a.on]() -> Result<Json> {
            auto done = set_upload(on);
            if (!done) return fail(done.error());
            return Json(nullptr);
        });
    });
}

namespace testing {
void set_limit(std::chrono::nanoseconds limit) { g_limit = limit.count(); }
}  // namespace testing

}  // namespace corvex::cloud_metrics
