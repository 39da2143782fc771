/*
 * Connects command names to the functions of the context, intel, health, support and evidence
 * namespaces. A handler with arguments first reads them from the call into its argument type, and
 * a read error is returned before any work starts; the others ignore the call. The result goes
 * back as JSON, with null where there is nothing to report. The handlers keep no state here apart
 * from the health facts, of which cv_health and cv_services each own a copy.
 */
#include "gateway/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "command/args.hpp"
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

    // Accepts an array of exactly two strings and reports the first thing wrong, in the order
    // type, length, name, value. ["region", "eu", "x"] gives "invalid length 3, expected a tuple
    // of size 2".
    static std::expected<SettingPair, std::string> from_json(const Json& v) {
        // This test must precede the size test: a JSON object with two members also has size 2,
        // but cannot be indexed by position.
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

// Takes facts by value because the handlers outlive this call; nothing in them refers back to the
// caller's object.
void register_commands(command::Registry& registry, health::Facts facts) {
    registry.add("context_session", [](command::Call& call) -> Result<Json> {
        // TRY leaves the handler with the read error, so the line after it can rely on a filled
        // argument structure. The handlers below with arguments follow the same pattern.
        TRY(auto a, command::args::ContextSession::read(call));
        return context::context(a.id);
    });
    registry.add("context_cost", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ContextCost::read(call));
        return context::cost(a.id);
    });
    registry.add("context_receipts", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ContextReceipts::read(call));
        return context::receipts(a.ids);
    });
    registry.add("context_overlays", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ContextOverlays::read(call));
        return context::overlays(a.cwd);
    });
    registry.add("context_checkpoints", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ContextCheckpoints::read(call));
        return context::checkpoints(a.cwd);
    });
    registry.add("context_task_trace", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ContextTaskTrace::read(call));
        return context::task_trace(a.cwd, a.number);
    });
    registry.add("context_checkpoint", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ContextCheckpoint::read(call));
        return context::checkpoint(a.cwd, a.action, a.git_ref, a.message);
    });
    registry.add("context_control", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ContextControl::read(call));
        return context::control(a.cwd, a.action, a.target, a.path, a.value);
    });

    // Registered without reading arguments, so whatever a caller sends along is ignored rather
    // than rejected.
    registry.add("intel_caps", [](command::Call&) -> Result<Json> { return intel::caps(); });
    registry.add("intel_enforced_policy", [](command::Call&) -> Result<Json> { return intel::enforced_policy(); });
    registry.add("intel_read", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::IntelRead::read(call));
        return intel::read(a.cwd, a.tool, a.args);
    });
    registry.add("intel_providers", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::IntelProviders::read(call));
        return intel::providers(a.cwd);
    });
    registry.add("intel_policies", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::IntelPolicies::read(call));
        return intel::policies(a.cwd);
    });
    registry.add("intel_knowledge", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::IntelKnowledge::read(call));
        return intel::knowledge_write(a.cwd, a.verb, a.args);
    });
    registry.add("intel_provider_check", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::IntelProviderCheck::read(call));
        return intel::provider_check(a.cwd, a.id);
    });
    registry.add("intel_provider_connect", [](command::Call& call) -> Result<Json> {
        // SettingPair is the element type of the pairs, so a malformed pair makes the whole read
        // fail and provider_connect is not reached with part of the settings.
        TRY(auto a, command::args::IntelProviderConnect<SettingPair>::read(call));
        std::vector<std::pair<std::string, std::string>> settings;
        settings.reserve(a.pairs.size());
        // The strings are moved out of the local arguments, which are not used for them again.
        // Order and repeated names are kept as sent.
        for (auto& p : a.pairs) settings.emplace_back(std::move(p.name), std::move(p.value));
        return intel::provider_connect(a.cwd, a.id, settings);
    });

    // This handler copies facts, and the registration of cv_services further down moves from it;
    // in the reverse order this one would capture a moved-from object.
    registry.add("cv_health", [facts](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CvHealth::read(call));
        // cached_only wins over force: the last health document is returned, or null when there is
        // none, and health::health is not called.
        if (a.cached_only.value_or(false)) return health::last_health().value_or(Json());
        // Without a force argument the check is forced, the opposite of the default in cv_report.
        // A caller content with a remembered answer has to send false.
        return health::health(a.force.value_or(true), facts);
    });
    registry.add("cv_quiet_action", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CvQuietAction::read(call));
        // A failure of quiet is passed on as the command's error; null therefore means that the
        // action went through.
        TRY_VOID(health::quiet(a.action));
        return Json();
    });
    registry.add("cv_posture", [](command::Call&) -> Result<Json> { return health::posture(); });
    registry.add("cv_versions", [](command::Call&) -> Result<Json> { return health::versions(); });
    registry.add("cv_services", [facts = std::move(facts)](command::Call&) -> Result<Json> { return health::services(facts); });
    registry.add("cv_instance_changed", [](command::Call&) -> Result<Json> {
        health::changed();
        return Json();
    });

    registry.add("savings_month", [](command::Call& call) -> Result<Json> {
        // Read outside the try block, so bad arguments are an ordinary command error and not a
        // failed report.
        TRY(auto a, command::args::SavingsMonth::read(call));
        // A failure of the work is a failed report that says why, never an
        // empty month that looks like no savings.
        try {
            // The conversion to JSON sits inside the try block too, so a standard exception from
            // either step ends in the failed report. That report is returned as a successful
            // command result, and the caller has to look inside it to notice the failure.
            return support::to_json(support::month(a.month, a.today));
        } catch (const std::exception& e) {
            support::record_panic(e.what(), "command savings_month");
            return support::to_json(support::MonthReport::failed(utf8::shortened(a.month), e.what()));
        }
    });
    registry.add("savings_export", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SavingsExport::read(call));
        // The report is built afresh from month and today, by the same function as in
        // savings_month, and not taken from an earlier answer. The target folder comes from
        // export_dir(), not from the caller; the resulting path is the answer.
        auto path = support::export_to(support::month(a.month, a.today), support::export_dir());
        if (!path) return fail(path.error());
        return Json(path->string());
    });

    registry.add("cv_report", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CvReport::read(call));
        // A missing days becomes evidence::kDefaultDays, and a missing force means false.
        return evidence::report(a.days.value_or(evidence::kDefaultDays), a.force.value_or(false));
    });

    registry.add("cv_verify", [](command::Call&) -> Result<Json> { return evidence::verify(); });

    registry.add("cv_export", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CvExport::read(call));
        // Unlike savings_export, the caller names both the parent folder and the name of what is
        // written.
        return evidence::export_evidence(a.parent, a.name);
    });
}

}  // namespace corvex::gateway
