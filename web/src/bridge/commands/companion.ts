// Companion service client: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// A cloud computer as the companion lists it; amounts in dollars.
export interface CloudComputer {
  id: string;
  name: string;
  state: string;
  role?: string;
  stop_reason?: string;
  scope?: { kind: string | null; team: string | null };
  price?: { usd_per_hour: number };
  balance?: { usd: number | null; state: string | null; free_hours_left: number | null; usd_per_hour: number | null };
}

export interface ComputerVerbs {
  create: boolean;
  start: boolean;
  stop: boolean;
}

export interface CloudComputers {
  ok: boolean;
  offered?: boolean;
  available?: boolean;
  code?: string;
  error?: string;
  computers: CloudComputer[];
  verbs?: ComputerVerbs;
}

// The billing terms of a create or start: amounts in dollars, null where the service did not say.
export interface ComputerTerms {
  basis: "free" | "billed" | null;
  usd_per_hour: number | null;
  free_hours_left: number | null;
  topup_usd: number | null;
  topup_state: string | null;
}

export type ComputerWrite =
  | { ok: true; action: string | null; id: string | null; name: string | null; state: string | null; billing: ComputerTerms | null }
  | { ok: false; code: string; error?: string; sent?: boolean; terms?: ComputerTerms };

export interface EvidenceExport {
  via: "contract" | "3.12";
  output: string;
  files: { path: unknown; bytes: unknown; sha256: unknown }[] | null;
  audit?: unknown;
  ledger?: unknown;
}

// One hash chain's check: null members where the companion did not say.
export interface ChainCheck {
  valid: boolean | null;
  entries: number | null;
  first_invalid_at: unknown;
  present: boolean | null;
}

export interface EvidenceVerify {
  via?: "verify" | "value";
  audit: ChainCheck | null;
  ledger: ChainCheck | null;
  error?: string;
  at: number; // milliseconds since the epoch
}

export interface SavingsReport {
  at: number;
  days: number;
  totals: { tokens_saved: number | null; input_tokens: number | null; commands: number | null; rate_pct: number | null; avoided_usd: number | null; model: string | null } | null;
  spend: { available: boolean; total_usd: number | null; per_model: { model: string; requests: number; cost_usd: number; estimated: boolean }[] } | null;
  // As the companion gave them: nothing here looks inside.
  daily: unknown[] | null;
  projects: unknown[] | null;
  spend_projects: unknown[] | null;
  agents: null;
  capabilities: boolean;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface CompanionCommands {
  cloud_computer_write: Cmd<{ action: string; id?: string; name?: string; role?: string; requestId: string; yes: boolean }, ComputerWrite>;
  cloud_computers: Cmd<NoArgs, CloudComputers>;
  cv_export: Cmd<{ parent: string; name: string }, EvidenceExport>;
  cv_report: Cmd<{ days?: number; force?: boolean }, SavingsReport>;
  cv_verify: Cmd<NoArgs, EvidenceVerify>;
}

export const companion = commandNames<CompanionCommands>({
  cloud_computer_write: 1,
  cloud_computers: 1,
  cv_export: 1,
  cv_report: 1,
  cv_verify: 1,
});
// End of the rows made from src/command/commands.decl.
