// The Orchestrator's folder and its vault as the native side reads them;
// `force` reads the folder's cloud status afresh instead of from the cache.
import { invoke, sentenceOf } from "../bridge";
import type { QueenVaultState } from "../bridge/commands/cloudCommands";

export const readVault = (force: boolean): Promise<{ ok: QueenVaultState } | { error: string }> =>
  invoke("queen_vault_state", force ? { force: true } : {}).then<{ ok: QueenVaultState } | { error: string }, { ok: QueenVaultState } | { error: string }>(
    (v) => ({ ok: v }),
    (e: unknown) => ({ error: sentenceOf(e) }),
  );

const when = (at: string): string => {
  const t = Date.parse(at);
  return Number.isNaN(t) ? at : new Date(t).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
};

// A note Corvex gives as a phrase ("belongs to another account") is said of the project.
const noteSentence = (note: string): string => {
  const n = note.trim().replace(/\.?$/, ".");
  return /^[a-z]/.test(n) ? `It ${n}` : n;
};

// What the folder's state says beyond its path and link, each as a line:
// the link to the team's cloud and for which workspace, the last contact,
// the project Corvex sees there, the knowledge capture and the identity.
export function vaultStateLines(v: QueenVaultState): { label: string; text: string }[] {
  const out: { label: string; text: string }[] = [];
  const workspace = typeof v.workspace === "string" && v.workspace.trim() ? v.workspace.trim() : null;
  if (v.connected === true) out.push({ label: "Team cloud", text: workspace ? `Corvex is connected, for the workspace ${workspace}.` : "Corvex is connected." });
  else if (v.connected === false) out.push({ label: "Team cloud", text: "Corvex is not connected to your team's cloud. Sign in under Team, then look again." });
  else if (workspace) out.push({ label: "Team cloud", text: `The workspace is ${workspace}.` });
  if (typeof v.last_contact === "string" && v.last_contact.trim()) out.push({ label: "Last contact", text: when(v.last_contact.trim()) });
  const p = v.project && typeof v.project === "object" ? v.project : null;
  if (p && typeof p.name === "string") {
    const foreign = typeof p.foreign === "string" && p.foreign.trim() ? p.foreign.trim() : null;
    let text = p.shared
      ? `${p.name} is shared with the team${p.vault ? ` through the vault ${p.vault}` : ""}.`
      : foreign
        ? `${p.name} is not shared with this team: its vault ${foreign} belongs to another account.`
        : `${p.name} is not shared with the team.`;
    if (p.waiting) text += " Its sharing waits for the team's approval.";
    // The foreign vault's note is the sentence above.
    if (!foreign && typeof p.note === "string" && p.note.trim()) text += ` ${noteSentence(p.note)}`;
    out.push({ label: "Project", text });
  }
  const cap = v.capture && typeof v.capture === "object" ? (v.capture as { considered?: unknown; captured?: unknown; rejected?: unknown }) : null;
  if (cap) {
    const n = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
    const reasons = cap.rejected && typeof cap.rejected === "object" ? Object.entries(cap.rejected as Record<string, unknown>).map(([r, c]) => [r, n(c)] as const) : [];
    const rejected = reasons.reduce((sum, [, c]) => sum + c, 0);
    const why = reasons.length ? ` (${reasons.map(([r, c]) => `${r}: ${c}`).join(", ")})` : "";
    out.push({ label: "Knowledge capture", text: `${n(cap.considered)} considered, ${n(cap.captured)} captured, ${rejected} rejected${why}.` });
  }
  out.push({
    label: "Identity",
    text: v.identity ? "The folder has an identity of its own (an identity file or a git folder)." : "The folder has no identity of its own yet (no identity file, no git folder).",
  });
  return out;
}
