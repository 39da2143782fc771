// Gateway capabilities, health and context controls: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs, type CompanionDoc, type Offered } from "../types";

// A companion read routed to its service or its command line.
export type GatewayRead =
  | { state: "ok"; via: "cli" | "service"; doc: CompanionDoc; code?: string }
  | { state: "error"; via: "cli" | "service" | null; why: string; code?: string }
  | { state: "unsupported"; why: string };

// A change the companion made, through its command line or its service.
export type GatewayText = { via: "cli" | "service"; text: string };
export type GatewayChange = GatewayText | { via: "cli" | "service"; doc: CompanionDoc };

export interface SessionReceipt {
  via: "cli" | "service" | null;
  // The session's value document with its chains' state, or why there is none.
  receipt: (CompanionDoc & { chain_broken: boolean }) | { session_id: string; error: unknown; unsupported?: true };
}

export interface HealthDoc {
  checked_at: number;
  version: string | null;
  doctor: Record<string, unknown> | null;
  doctor_error: string | null;
  integrations: unknown;
  integrations_error: string | null;
}

export type CompanionVersions =
  | {
      state: "ok";
      via: string | null;
      current: string | null;
      active: string | null;
      kept: string | null;
      receipt: boolean;
      pinned: string | null;
      auto_update: boolean | null;
      notify_only: boolean | null;
      pinned_here: string | null;
    }
  | { state: "unsupported" | "error"; why: string; current: string | null; kept: null; pinned_here: string | null };

export interface CompanionServices {
  service: { listening: boolean; local_read: boolean; version: string | null; stopped_by_you: boolean; autostart: null };
  proxy: { up: boolean; port: number | null };
  capabilities: boolean;
}

export interface CompanionPosture {
  security: Record<string, unknown>;
  telemetry?: Record<string, unknown>;
}

export interface IntelCaps {
  service: boolean;
  local_read: boolean;
  version: string | null;
  tools: string[] | null;
  knowledge: Record<string, unknown>;
  policies: boolean;
  policy_layers: boolean;
  providers: boolean;
  provider_check: boolean;
}

export interface SavingsDay {
  date: string;
  input: number;
  saved: number;
  commands: number;
  usd: number | null;
}

// A month of savings as the ledger holds it, signed where the companion signs.
export interface SavingsMonth {
  ok: boolean;
  error: string | null;
  month: string;
  source: string | null;
  days: SavingsDay[];
  input: number;
  saved: number;
  commands: number;
  usd: number | null;
  digest: string;
  signature: { alg: string; key_id: string; public_key: string; value: string } | null;
  verified: { valid: boolean; reason: string | null } | null;
}

export interface CrashStatus {
  enabled: boolean;
  endpoint: string | null;
  destination: string | null;
  reconfirm: boolean;
  decided_at: string | null;
  release_build: boolean;
  sent: number;
  support: unknown;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface GatewayCommands {
  context_checkpoint: Cmd<{ cwd: string; action: string; gitRef?: string; message?: string }, GatewayText>;
  context_checkpoints: Cmd<{ cwd: string }, GatewayRead>;
  context_control: Cmd<{ cwd: string; action: string; target: string; path?: string; value?: string }, GatewayChange>;
  context_cost: Cmd<{ id: string }, GatewayRead>;
  context_overlays: Cmd<{ cwd: string }, GatewayRead>;
  context_receipts: Cmd<{ ids: string[] }, SessionReceipt[]>;
  context_session: Cmd<{ id: string }, GatewayRead>;
  context_task_trace: Cmd<{ cwd: string; number: number }, GatewayRead>;
  crash_report_send: Cmd<{ report: { kind: "error" | "panic" | "rejection"; message: string; stack: string } }, string | { failed: string }>;
  cv_health: Cmd<{ force?: boolean; cachedOnly?: boolean }, HealthDoc | null>;
  cv_instance_changed: Cmd<NoArgs, null>;
  cv_posture: Cmd<NoArgs, CompanionPosture>;
  cv_quiet_action: Cmd<{ action: string }, null>;
  cv_services: Cmd<NoArgs, CompanionServices>;
  cv_versions: Cmd<NoArgs, CompanionVersions>;
  intel_caps: Cmd<NoArgs, IntelCaps>;
  intel_enforced_policy: Cmd<NoArgs, { available: true; installed: unknown } | { available: false }>;
  intel_knowledge: Cmd<{ cwd: string; verb: string; args: unknown }, { ok: true; confirmed: boolean; via: string; message: unknown; fact: unknown; edge: unknown }>;
  intel_policies: Cmd<{ cwd: string }, Offered>;
  intel_provider_check: Cmd<{ cwd: string; id: string }, { connected: boolean; [member: string]: unknown }>;
  intel_provider_connect: Cmd<{ cwd: string; id: string; pairs: [name: string, value: string][] }, { stored: boolean; check: { connected: boolean; [member: string]: unknown } }>;
  intel_providers: Cmd<{ cwd: string }, Offered>;
  intel_read: Cmd<{ cwd: string; tool: string; args: unknown }, { ok: true; text: string; json: Record<string, unknown> | null }>;
  savings_export: Cmd<{ month: string; today: string }, string>;
  savings_month: Cmd<{ month: string; today: string }, SavingsMonth>;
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
// End of the rows made from src/command/commands.decl.
