// The usage history's readings: taken at start, every quarter of an hour
// and whenever the usage page reads, and kept in the logbook's state
// document beside whatever else the page keeps there.
import { createSignal } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import type { LedgerSession } from "../bridge/commands/surface";
import type { UsageDoc } from "../bridge/commands/usage";
import { companionState } from "../state/companion";
import { sessions } from "../state/sessions";
import { toast } from "../state/toasts";
import { creditUsed, emptyHistory, historyOf, recordCredit, recordTokens, type UsageHistory } from "./history";

const [history, setHistory] = createSignal<UsageHistory>(emptyHistory());
export const usageHistory = history;

// This app's sessions as the token ledger takes them.
export function ledgerSessions(): LedgerSession[] {
  return sessions.list
    .filter((s) => s.kind !== "terminal" || s.agent !== "bash")
    .map((s) => ({ key: s.id, name: s.title, role: s.role ?? null, spawned_by: null, cwd: s.cwd, id: s.agentSessionId ?? "", host: s.host ?? null }));
}

let chain: Promise<void> = Promise.resolve();
let told = "";

// The state as stored, or null when it could not be given: a file set aside
// is said once and gone at the second asking; one that cannot be read stays
// unread, and nothing is saved over it.
async function storedState(): Promise<Record<string, unknown> | null> {
  for (let asked = 0; asked < 2; asked++) {
    try {
      return ((await invoke("logbook_state_load")) ?? {}) as Record<string, unknown>;
    } catch (error) {
      const sentence = sentenceOf(error);
      if (sentence !== told) toast.error(`The usage history was not kept: ${sentence}`);
      told = sentence;
    }
  }
  return null;
}

// One reading at a time: each loads the state afresh, so nothing another
// part of the page saved there is lost.
export function takeReading(usage?: UsageDoc | null, totals?: readonly { key: string; total: number }[] | null): Promise<void> {
  chain = chain.then(async () => {
    const state = await storedState();
    if (!state) return;
    let h = historyOf(state);
    const now = Date.now();
    const used = creditUsed(usage ?? null);
    if (used !== null) h = recordCredit(h, now, used);
    // No session yet (or not yet restored) is no reading of tokens.
    const counted = totals && totals.length ? totals : null;
    if (counted) h = recordTokens(h, now, counted, Object.keys(h.seen).length === 0);
    setHistory(h);
    if (used === null && !counted) return;
    await invoke("logbook_state_save", { value: { ...state, usage_history: h } }).catch(() => {});
  });
  return chain;
}

// A reading without the page: the usage document and the token account.
// Only the companion has the usage document: while it is known to be
// missing the reading keeps to the token account.
export async function readAndRecord(): Promise<void> {
  const list = ledgerSessions();
  const [usage, account] = await Promise.all([
    companionState() === "missing" ? Promise.resolve(null) : invoke("cloud_usage", {}).catch(() => null),
    // A reading needs the sessions' totals only: no merges, so no git search runs on the timer.
    list.length ? invoke("token_account", { list, merges: [] }).catch(() => null) : Promise.resolve(null),
  ]);
  await takeReading(usage, account?.sessions ?? null);
}
