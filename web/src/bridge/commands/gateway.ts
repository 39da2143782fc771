// Gateway capabilities, health and context controls: the commands of this part of the native side.
// Arguments are typed as the native handler reads them; a row left `Args`
// reads them elsewhere. Answers are typed where a view reads them.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface CrashStatus {
  enabled: boolean;
  endpoint: string | null;
  destination: string | null;
  reconfirm: boolean;
  decided_at: string | null;
  sent: number;
  support: unknown;
}

export interface GatewayCommands {
  context_checkpoint: Cmd<{ cwd: string; action: string; gitRef?: string; message?: string }, unknown>;
  context_checkpoints: Cmd<{ cwd: string }, unknown>;
  context_control: Cmd<{ cwd: string; action: string; target: string; path?: string; value?: string }, unknown>;
  context_cost: Cmd<{ id: string }, unknown>;
  context_overlays: Cmd<{ cwd: string }, unknown>;
  context_receipts: Cmd<{ ids: string[] }, unknown>;
  context_session: Cmd<{ id: string }, unknown>;
  context_task_trace: Cmd<{ cwd: string; number: number }, unknown>;
  crash_report_send: Cmd<{ report: { kind: "error" | "panic" | "rejection"; message: string; stack: string } }, unknown>;
  cv_health: Cmd<{ force?: boolean; cachedOnly?: boolean }, unknown>;
  cv_instance_changed: Cmd<NoArgs, null>;
  cv_posture: Cmd<NoArgs, unknown>;
  cv_quiet_action: Cmd<{ action: string }, null>;
  cv_services: Cmd<NoArgs, unknown>;
  cv_versions: Cmd<NoArgs, unknown>;
  intel_caps: Cmd<NoArgs, unknown>;
  intel_enforced_policy: Cmd<NoArgs, unknown>;
  intel_knowledge: Cmd<{ cwd: string; verb: string; args: unknown }, unknown>;
  intel_policies: Cmd<{ cwd: string }, unknown>;
  intel_provider_check: Cmd<{ cwd: string; id: string }, unknown>;
  intel_provider_connect: Cmd<Args, unknown>;
  intel_providers: Cmd<{ cwd: string }, unknown>;
  intel_read: Cmd<{ cwd: string; tool: string; args: unknown }, unknown>;
  savings_export: Cmd<{ month: string; today: string }, string>;
  savings_month: Cmd<{ month: string; today: string }, unknown>;
  crash_reports_set: Cmd<{ enabled: boolean }, CrashStatus>;
  crash_reports_status: Cmd<NoArgs, CrashStatus>;
}

export const gateway = commandNames<GatewayCommands>({
  context_checkpoint: 1,
  context_checkpoints: 1,
  context_control: 1,
  context_cost: 1,
  context_overlays: 1,
  context_receipts: 1,
  context_session: 1,
  context_task_trace: 1,
  crash_report_send: 1,
  cv_health: 1,
  cv_instance_changed: 1,
  cv_posture: 1,
  cv_quiet_action: 1,
  cv_services: 1,
  cv_versions: 1,
  intel_caps: 1,
  intel_enforced_policy: 1,
  intel_knowledge: 1,
  intel_policies: 1,
  intel_provider_check: 1,
  intel_provider_connect: 1,
  intel_providers: 1,
  intel_read: 1,
  savings_export: 1,
  savings_month: 1,
  crash_reports_set: 1,
  crash_reports_status: 1,
});
