// Usage, token ledger and model gateway: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import type { LogEvent } from "./cloudCommands";
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface QuotaRow {
  resource: string;
  limit: number;
  used: number;
  reset_at: string | null;
  state: "ok" | "warn" | "full" | null;
  next_step: "top_up" | "contact" | null;
}

export interface UsageDoc {
  ok: boolean;
  available: boolean;
  code?: string | null;
  error?: string;
  quotas: QuotaRow[];
  // Money in micro-dollars, agent time in hours; a figure the cloud left out is absent.
  model_credit?: {
    left_usd_micros: number;
    state: "ok" | "soft" | "hard";
    left_agent_hours?: number;
    reset_at?: string;
    limit_usd_micros?: number;
    limit_agent_hours?: number;
    allowance_usd_micros?: number;
    topup_available_usd_micros?: number;
    used_pct?: number;
    top_up_url?: string;
  } | null;
}

// The model gateway's state view, its members in the order the native side writes them.
export interface GatewayView {
  ok: boolean;
  available: boolean;
  state: string | null;
  next_step: string | null;
  retry_after_s: number | null;
  expires_at: string | null;
  // Set by the page when the command itself could not be reached.
  error?: string;
}

// The companion's exchange audit: its entries as it wrote them (passed on
// unread), or why there is none ("not_offered", "unavailable", "unreadable"
// or the companion's own refusal).
export type ExchangeAudit =
  | { ok: true; total: unknown; entries: unknown[] }
  | { ok: false; code: string; error: string; field?: string; policy?: { cloud_code?: string; member?: string; level?: string; action?: string } };

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface UsageCommands {
  cloud_usage: Cmd<{ force?: boolean }, UsageDoc>;
  exchange_audit: Cmd<NoArgs, ExchangeAudit>;
  gateway_state: Cmd<{ force?: boolean }, GatewayView>;
  logbook_append: Cmd<{ event: unknown }, LogEvent>;
  logbook_state_load: Cmd<NoArgs, Record<string, unknown>>;
  logbook_state_save: Cmd<{ value: unknown }, null>;
}

export const usage = commandNames<UsageCommands>({
  cloud_usage: 1,
  exchange_audit: 1,
  gateway_state: 1,
  logbook_append: 1,
  logbook_state_load: 1,
  logbook_state_save: 1,
});
// End of the rows made from src/command/commands.decl.
