// What closing a session must do is spread over the views that know it
// (retire its holders, close its ledger, forget its secrets and its
// conversation). Each view registers its part here; closing runs them all,
// one failure not stopping the others, and returns the sentences of those
// that failed.
import { sentenceOf } from "../bridge";

// The session as it was when closed, and when: what the duties read of it.
export interface ClosingSession {
  id: string;
  kind: string; // "terminal", "claude-stream", "acp", ...
  title?: string;
  cwd?: string;
  host?: string;
  worktree?: string;
  orchestrator?: boolean;
  closedAt?: number;
}

type Duty = (session: ClosingSession) => Promise<unknown> | unknown;

const duties = new Map<string, Duty>();

export function onSessionClose(name: string, duty: Duty): () => void {
  duties.set(name, duty);
  return () => {
    if (duties.get(name) === duty) duties.delete(name);
  };
}

export async function runCloseDuties(session: ClosingSession): Promise<string[]> {
  const results = await Promise.allSettled(Array.from(duties.values(), (d) => Promise.resolve().then(() => d(session))));
  return results.flatMap((r) => (r.status === "rejected" ? [sentenceOf(r.reason)] : []));
}
