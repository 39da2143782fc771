// The front-end commands of the companion's context controls, intel, health
// page, monthly savings report, savings and spend report and evidence. Each
// converts its arguments, runs one blocking operation (the dispatcher runs
// these commands as tasks of their own) and answers its JSON or rejects with
// its sentence.
#pragma once

#include "gateway/health.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::gateway {

// `context_session`, `context_cost`, `context_receipts`, `context_overlays`,
// `context_checkpoints`, `context_task_trace`, `context_checkpoint`,
// `context_control`, `intel_caps`, `intel_enforced_policy`, `intel_read`,
// `intel_providers`, `intel_policies`, `intel_knowledge`,
// `intel_provider_check`, `intel_provider_connect`; the health page's
// `cv_health`, `cv_quiet_action`, `cv_posture`, `cv_versions`,
// `cv_services` and `cv_instance_changed`; `savings_month` and
// `savings_export`; the savings and spend report's `cv_report`, and the
// evidence's `cv_verify` and `cv_export`. The health page's check and
// services read `facts`.
void register_commands(command::Registry& registry, health::Facts facts);

}  // namespace corvex::gateway
