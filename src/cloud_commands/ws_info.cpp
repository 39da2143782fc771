/*
 * Each command gathers its values and hands them back as JSON. For the workspace facts, the
 * registered handler needs the app state but can do without the person lookup, and `info` puts
 * both together. For the version, the handler picks a time limit, `instance_version` runs the
 * shell and `version_line` picks the line out of its output. The only state kept here is the
 * atomic limit, which the testing hook writes and the version command reads on each call.
 */
#include "cloud_commands/ws_info.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/data_dir.hpp"
#include "platform/computer_name.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"
#include "terminals/launch.hpp"

namespace corvex::cloud_commands::ws_info {
namespace {

// Zero: the usual limit.
std::atomic<std::int64_t> g_version_limit_ns{0};

// Paths as the platform displays them: bytes that are not UTF-8 replaced.
std::string shown(const std::filesystem::path& p) { return utf8::lossy(p.native()); }

}  // namespace

Json info(const app::AppState& state, const std::optional<person::Person>& who) {
    Json out = Json::object();
    out["hook_port"] = state.hook_port;
    out["settings_path"] = shown(state.claude_hooks);
    out["home"] = shown(platform::home());
    out["data_dir"] = shown(instance::data_dir());
    out["queen_dir"] = shown(state.queen_dir);
    out["shell_dir"] = shown(terminals::launch::shell_dir());
    out["login"] = who ? who->login : std::string();
    // A missing login is an empty string, but a missing full name is null, whether the whole
    // person or just the name is absent.
    out["full_name"] = who && who->full_name ? Json(*who->full_name) : Json(nullptr);
    return out;
}

// Reading from the end passes over whatever a login shell's startup files print first. With
// "Welcome\ncor-vex 1.2\r\n" the first piece is empty and skipped, the next is "cor-vex 1.2\r",
// and the result is "cor-vex 1.2".
std::optional<std::string> version_line(std::string_view out) {
    const std::string text = utf8::lossy(out);
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto nl = rest.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (text::lower_ascii(line).find("cor-vex") != std::string::npos) return std::string(utf8::trim(line));
    }
    return std::nullopt;
}

Result<std::string> instance_version(std::chrono::nanoseconds limit) {
    // The line is fixed: finding the person's own companion is the point,
    // and nothing from the front end goes into it.
    TRY(auto out, off_main::output_within(shellenv::command("cor-vex --version"), limit));
    auto line = version_line(out.out);
    // A matching line is not enough: a run that prints the name and then exits with an error also
    // counts as no companion.
    if (!line || !out.status.success()) return fail(std::string(kNoCompanion));
    return std::move(*line);
}

void register_commands(command::Registry& registry) {
    registry.add("ws_info", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        // A lookup that cannot be had leaves the login empty; the rest stands.
        auto who = command::frame::blocking<person::Person>([] { return person::lookup(); });
        return info(*state, who ? std::optional(std::move(*who)) : std::nullopt);
    });

    registry.add("instance_version", [](command::Call&) -> Result<Json> {
        const std::int64_t given = g_version_limit_ns.load();
        // Zero or a negative value selects `kVersionLimit`, so the hook cannot set a limit of no
        // time at all.
        const std::chrono::nanoseconds limit = given > 0 ? std::chrono::nanoseconds(given) : kVersionLimit;
        return command::frame::value_or_error([limit]() -> Result<Json> {
            TRY(auto line, instance_version(limit));
            return Json(std::move(line));
        });
    });

    registry.add("computer_name", [](command::Call&) -> Result<Json> {
        return command::frame::value_or_error([]() -> Result<Json> { return computer_name::get().to_json(); });
    });
}

namespace testing {
void set_version_limit(std::optional<std::chrono::nanoseconds> limit) {
    g_version_limit_ns = limit ? limit->count() : 0;
}
}  // namespace testing

}  // namespace corvex::cloud_commands::ws_info
