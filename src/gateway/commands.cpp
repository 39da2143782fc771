#include "gateway/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "command/registry.hpp"
#include "gateway/context.hpp"
#include "gateway/evidence.hpp"
#include "gateway/health.hpp"
#include "gateway/intel.hpp"
#include "gateway/report.hpp"
#include "gateway/savings.hpp"
#include "gateway/support.hpp"

namespace corvex::gateway {
namespace {

// One [name, value] pair of a provider connect.
struct SettingPair {
    std::string name;
    std::string value;

    static std::expected<SettingPair, std::string> from_json(const Json& v) {
        if (!v.is_array())
            return std::unexpected(fmt::format("invalid type: {}, expected a tuple of size 2", command::describe_json_value(v)));
        if (v.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 2", v.size()));
        auto name = command::JsonReader<std::string>::read(v[0]);
        if (!name) return std::unexpected(name.error());
        auto value = command::JsonReader<std::string>::read(v[1]);
        if (!value) return std::unexpected(value.error());
        return SettingPair{std::move(*name), std::move(*value)};
    }
};


}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("context_session", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        return context::context(id);
    });
    registry.add("context_cost", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        return context::cost(id);
    });
    registry.add("context_receipts", [](command::Call& call) -> Result<Json> {
        TRY(auto ids, call.arg<std::vector<std::string>>("ids"));
        return context::receipts(ids);
    });
    registry.add("context_overlays", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        return context::overlays(cwd);
    });
    registry.add("context_checkpoints", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        return context::checkpoints(cwd);
    });
    registry.add("context_task_trace", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto number, call.arg<std::uint64_t>("number"));
        return context::task_trace(cwd, number);
    });
    registry.add("context_checkpoint", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto action, call.arg<std::string>("action"));
        TRY(auto reference, call.opt_arg<std::string>("gitRef"));
        TRY(auto message, call.opt_arg<std::string>("message"));
        return context::checkpoint(cwd, action, reference, message);
    });
    registry.add("context_control", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto action, call.arg<std::string>("action"));
        TRY(auto target, call.arg<std::string>("target"));
        TRY(auto path, call.opt_arg<std::string>("path"));
        TRY(auto value, call.opt_arg<std::string>("value"));
        return context::control(cwd, action, target, path, value);
    });

    registry.add("intel_caps", [](command::Call&) -> Result<Json> { return intel::caps(); });
    registry.add("intel_enforced_policy", [](command::Call&) -> Result<Json> { return intel::enforced_policy(); });
    registry.add("intel_read", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto tool, call.arg<std::string>("tool"));
        TRY(auto args, call.arg<Json>("args"));
        return intel::read(cwd, tool, args);
    });
    registry.add("intel_providers", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        return intel::providers(cwd);
    });
    registry.add("intel_policies", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        return intel::policies(cwd);
    });
    registry.add("intel_knowledge", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto verb, call.arg<std::string>("verb"));
        TRY(auto args, call.arg<Json>("args"));
        return intel::knowledge_write(cwd, verb, args);
    });
    registry.add("intel_provider_check", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto id, call.arg<std::string>("id"));
        return intel::provider_check(cwd, id);
    });
    registry.add("intel_provider_connect", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto pairs, call.arg<std::vector<SettingPair>>("pairs"));
        std::vector<std::pair<std::string, std::string>> settings;
        settings.reserve(pairs.size());
        for (auto& p : pairs) settings.emplace_back(std::move(p.name), std::move(p.value));
        return intel::provider_connect(cwd, id, settings);
    });

    registry.add("cv_health", [](command::Call& call) -> Result<Json> {
        TRY(auto force, call.opt_arg<bool>("force"));
        TRY(auto cached_only, call.opt_arg<bool>("cachedOnly"));
        if (cached_only.value_or(false)) return health::last_health().value_or(Json());
        return health::health(force.value_or(true));
    });
    registry.add("cv_quiet_action", [](command::Call& call) -> Result<Json> {
        TRY(auto action, call.arg<std::string>("action"));
        TRY_VOID(health::quiet(action));
        return Json();
    });
    registry.add("cv_posture", [](command::Call&) -> Result<Json> { return health::posture(); });
    registry.add("cv_versions", [](command::Call&) -> Result<Json> { return health::versions(); });
    registry.add("cv_services", [](command::Call&) -> Result<Json> { return health::services(); });
    registry.add("cv_instance_changed", [](command::Call&) -> Result<Json> {
        health::changed();
        return Json();
    });

    registry.add("savings_month", [](command::Call& call) -> Result<Json> {
        TRY(auto month, call.arg<std::string>("month"));
        TRY(auto today, call.arg<std::string>("today"));
        // A failure of the work is a failed report that says why, never an
        // empty month that looks like no savings.
        try {
            return support::to_json(support::month(month, today));
        } catch (const std::exception& e) {
            support::record_panic(e.what(), "command savings_month");
            return support::to_json(support::MonthReport::failed(utf8::shortened(month), e.what()));
        }
    });
    registry.add("savings_export", [](command::Call& call) -> Result<Json> {
        TRY(auto month, call.arg<std::string>("month"));
        TRY(auto today, call.arg<std::string>("today"));
        auto path = support::export_to(support::month(month, today), support::export_dir());
        if (!path) return fail(path.error());
        return Json(path->string());
    });

    registry.add("cv_report", [](command::Call& call) -> Result<Json> {
        TRY(auto days, call.opt_arg<std::uint32_t>("days"));
        TRY(auto force, call.opt_arg<bool>("force"));
        return evidence::report(days.value_or(evidence::kDefaultDays), force.value_or(false));
    });

    registry.add("cv_verify", [](command::Call&) -> Result<Json> { return evidence::verify(); });

    registry.add("cv_export", [](command::Call& call) -> Result<Json> {
        TRY(auto parent, call.arg<std::string>("parent"));
        TRY(auto name, call.arg<std::string>("name"));
        return evidence::export_evidence(parent, name);
    });
}

}  // namespace corvex::gateway
