// What the usage cards read from the companion and ask of it: model credit,
// the exchange audit, today's and the month's savings, the evidence report,
// its verification and export, and what the Orchestrator learned. A read
// that fails settles as a document carrying its sentence; an action
// settles as its answer or the sentence.
import { invoke, sentenceOf } from "../bridge";
import type { UsageToday } from "../bridge/commands/attach";
import type { LogEvent } from "../bridge/commands/cloudCommands";
import type { CloudComputers, EvidenceExport, EvidenceVerify } from "../bridge/commands/companion";
import type { SavingsMonth } from "../bridge/commands/gateway";
import type { LedgerSession, TokenAccount } from "../bridge/commands/surface";
import type { GatewayView, UsageDoc } from "../bridge/commands/usage";
import { sessions } from "../state/sessions";
import { outcomeOf, writeArgs, type WriteRequest } from "./computers";
import { mergesOf, type LandedChange } from "./documents";
import { takeReading } from "./recorder";

export type Doc = Record<string, unknown>;
const failed = (e: unknown): Doc => ({ ok: false, error: sentenceOf(e) });

export const readCredit = () => invoke("model_credit").then((v): Doc => ({ ...v }), failed);
export const openTopUp = (url: string) => void invoke("open_link", { target: url, cwd: "", reveal: false }).catch(() => {});
export const readAudit = () => invoke("exchange_audit").then((v) => v as Doc, failed);

export const readToday = (date: string) =>
  invoke("corvex_today", { date }).catch((e: unknown): UsageToday => ({ ok: false, error: sentenceOf(e), date, input: null, saved: null, commands: null, usd: null, source: null }));

export const readMonth = (month: string, today: string) =>
  invoke("savings_month", { month, today }).catch(
    (e: unknown): SavingsMonth => ({ ok: false, error: sentenceOf(e), month, source: null, days: [], input: 0, saved: 0, commands: 0, usd: null, digest: "", signature: null, verified: null }),
  );

export const readReport = () => invoke("cv_report", { days: 30 }).catch((e: unknown) => ({ error: sentenceOf(e) }));

export async function verifyEvidence(): Promise<{ doc: EvidenceVerify } | { error: string }> {
  try {
    return { doc: await invoke("cv_verify") };
  } catch (e) {
    return { error: sentenceOf(e) };
  }
}

export async function chooseEvidenceFolder(parent: string): Promise<{ path: string | null } | { error: string }> {
  try {
    const picked = await invoke("plugin:dialog|open", { directory: true, title: "Choose the folder to put the evidence in", ...(parent ? { defaultPath: parent } : {}) });
    const path = Array.isArray(picked) ? picked[0] : picked;
    return { path: path || null };
  } catch (e) {
    return { error: sentenceOf(e) };
  }
}

export async function exportEvidence(parent: string, name: string): Promise<{ done: EvidenceExport } | { error: string }> {
  try {
    return { done: await invoke("cv_export", { parent, name }) };
  } catch (e) {
    return { error: sentenceOf(e) };
  }
}

export const readMemory = (force: boolean) => invoke("logbook_memory", { force }).catch((e: unknown) => ({ ok: false, reason: sentenceOf(e), episodes: [], procedures: [], gotchas: [] }));

// Each quota and credit reading also goes into the usage history.
export const readCloudUsage = () =>
  invoke("cloud_usage", {}).then(
    (d) => {
      void takeReading(d, null);
      return d;
    },
    (e: unknown): UsageDoc => ({ ok: false, available: false, quotas: [], error: sentenceOf(e) }),
  );

// The ledger's tasks are the merges to count, each with its project folder,
// and with its merge request where Landing landed it.
export const readTokenAccount = (list: LedgerSession[], landed: readonly LandedChange[]) =>
  invoke("token_ledger_tasks")
    .catch(() => [])
    .then((tasks) => invoke("token_account", { list, merges: mergesOf(tasks, landed, sessions.list) }))
    .then(
      (a) => {
        void takeReading(null, a.sessions);
        return a;
      },
      (e: unknown) => ({ error: sentenceOf(e) }) as unknown as TokenAccount & { error?: string },
    );

// The last `days` days of the logbook; an empty query or kind asks for all.
export const readLogbook = (query: string, kind: string, days: number, now = Date.now()) =>
  invoke("logbook_query", { since: now - days * 86_400_000, limit: 2000, ...(query.trim() ? { query: query.trim() } : {}), ...(kind ? { kind } : {}) }).catch(
    (e: unknown) => ({ events: [] as LogEvent[], total: 0, shown: 0, error: sentenceOf(e) }),
  );

export const readGateway = (force: boolean) =>
  invoke("gateway_state", { force }).catch(
    (e: unknown): GatewayView => ({ ok: false, available: false, state: null, next_step: null, retry_after_s: null, expires_at: null, error: sentenceOf(e) }),
  );

export const readComputers = () => invoke("cloud_computers").catch((e: unknown): CloudComputers => ({ ok: false, error: sentenceOf(e), computers: [] }));
export const writeComputer = async (request: WriteRequest, yes: boolean) => outcomeOf(request, await invoke("cloud_computer_write", writeArgs(request, yes)));
