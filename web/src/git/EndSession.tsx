// Ending a session that works in a worktree: whether its branch reached the
// base line, and what to do with the worktree (remove it, keep its branch,
// stop processes that still listen from it), then what the clean-up did.
import { Show, createSignal } from "solid-js";
import { Portal } from "solid-js/web";
import { sentenceOf } from "../bridge";
import type { Cleanup, MergedState } from "../bridge/commands/rewind";
import { onSessionClose, type ClosingSession } from "../state/sessionClose";
import { toast } from "../state/toasts";
import { cleanUpSession, programsStartedBy, readMerged } from "./commands";
import { recordEnded, rules, setRules } from "./lifecycle";

const MERGED_TEXT: Record<MergedState, string> = {
  merged: "Its branch is merged into the base line: removing the worktree loses nothing.",
  unmoved: "Its branch has no work beyond the base line.",
  open: "Its branch has work that is not in the base line yet: keep the branch if you remove the worktree.",
  unknown: "Whether its work reached the base line cannot be told here.",
};

interface Ask {
  session: ClosingSession;
  path: string;
  merged?: MergedState;
  settle: (choice: { worktree: boolean; keepBranch: boolean; ports: boolean } | null) => void;
}

const [asking, setAsking] = createSignal<Ask | null>(null);

export function cleanupOutcome(c: Cleanup): string {
  const parts: string[] = [];
  if (c.removed) parts.push(`Removed the worktree${c.branch ? ` of ${c.branch}` : ""}${c.branch_kept ? " (its branch is kept)" : ""}.`);
  else if (c.kept) parts.push(`The worktree was kept: ${c.kept}.`);
  else parts.push("The session's hold on the worktree was released.");
  if (c.freed.length) parts.push(`Stopped ${c.freed.map((f) => `${f.pid}${f.ports.length ? ` (port ${f.ports.join(", ")})` : ""}`).join(", ")}.`);
  if (c.ports_note) parts.push(`Listening processes were not looked at: ${c.ports_note}.`);
  return parts.join(" ");
}

async function endWorktree(session: ClosingSession): Promise<void> {
  const path = (session.worktree as string | undefined) ?? "";
  if (!path) return;
  const host = session.host ?? null;
  const choice = await new Promise<{ worktree: boolean; keepBranch: boolean; ports: boolean } | null>((settle) => {
    setAsking({ session, path, settle });
    void readMerged(path, host, session.id).then((merged) => setAsking((a) => (a && a.session.id === session.id ? { ...a, merged } : a)));
  });
  setAsking(null);
  if (!choice) return;
  let own: number[] = [];
  try {
    own = await programsStartedBy(session.id);
  } catch (error) {
    own = [];
    toast.error(`The app could not tell which programs this session started, so the clean-up ends none of them: ${sentenceOf(error)}`);
  }
  try {
    const c = await cleanUpSession(path, host, session.id, choice, own);
    recordEnded({ id: session.id, title: String(session.title ?? session.id), ...(session.host ? { host: session.host } : {}) }, path, c);
    toast.done(cleanupOutcome(c));
  } catch (error) {
    throw new Error(`The worktree was not cleaned up: ${sentenceOf(error)}`);
  }
}

export function startEndSession(): void {
  onSessionClose("worktree", endWorktree);
}

export function EndSessionHost() {
  const [remove, setRemove] = createSignal(rules().removeWorktree);
  const [keep, setKeep] = createSignal(rules().keepBranch);
  const [ports, setPorts] = createSignal(rules().stopPorts);
  const [remember, setRemember] = createSignal(false);
  return (
    <Show when={asking()}>
      {(a) => (
        <Portal>
          <div class="modal-back">
            <div class="modal" role="dialog" aria-label="End the session's worktree" data-testid="end-session">
              <h2>End {String(a().session.title ?? a().session.id)}</h2>
              <p>
                It works in <code>{a().path}</code>
                {a().session.host ? ` on ${a().session.host}` : ""}.
              </p>
              <p class="quiet">{a().merged ? MERGED_TEXT[a().merged!] : "Checking whether its work reached the base line…"}</p>
              <label class="check">
                <input type="checkbox" checked={remove()} onChange={(e) => setRemove(e.currentTarget.checked)} /> Remove the worktree
              </label>
              <label class="check">
                <input type="checkbox" checked={keep()} disabled={!remove()} onChange={(e) => setKeep(e.currentTarget.checked)} /> Keep its branch
              </label>
              <label class="check">
                <input type="checkbox" checked={ports()} onChange={(e) => setPorts(e.currentTarget.checked)} /> Stop processes still listening from it
              </label>
              <label class="check">
                <input type="checkbox" checked={remember()} onChange={(e) => setRemember(e.currentTarget.checked)} /> Use these choices next time
              </label>
              <footer class="modal-actions">
                <button onClick={() => a().settle(null)}>Leave the worktree as it is</button>
                <button
                  class="primary"
                  onClick={() => {
                    if (remember()) setRules({ removeWorktree: remove(), keepBranch: keep(), stopPorts: ports() });
                    a().settle({ worktree: remove(), keepBranch: keep(), ports: ports() });
                  }}
                >
                  {remove() ? "Remove and end" : "Release and end"}
                </button>
              </footer>
            </div>
          </div>
        </Portal>
      )}
    </Show>
  );
}
