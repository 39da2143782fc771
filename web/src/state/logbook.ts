// The page's own lines in the logbook: what happened to sessions (started,
// finished, asked, failed, ended, closed, moved), to folders, what the
// Orchestrator did and from which conversation, worker rounds and the merges
// and installs announced on the bus. Names, states and one-line summaries
// only, never what anyone wrote; the native side cuts, stamps and keeps them.
import { invoke, sentenceOf } from "../bridge";
import type { LogEvent } from "../bridge/commands/cloudCommands";
import type { Session } from "./sessions";
import { toast } from "./toasts";

// A line as the page hands it to `logbook_append`: the line the native side
// keeps, which stamps its time and process.
export type LogbookEvent = Omit<LogEvent, "t" | "pid"> & { t?: number };

export type SessionHappening = "started" | "finished" | "asked" | "failed" | "ended" | "closed" | "moved";

// A refusal ("The logbook for this month is full.") is told once: the work it
// would have recorded goes on either way.
const told = new Set<string>();

export function logbook(event: LogbookEvent): Promise<void> {
  const clean: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(event)) if (v !== undefined && v !== "") clean[k] = v;
  return invoke("logbook_append", { event: clean }).then(
    () => undefined,
    (error: unknown) => {
      const sentence = sentenceOf(error);
      if (told.has(sentence)) return;
      told.add(sentence);
      toast.error(`The logbook did not take "${event.kind}": ${sentence}`);
    },
  );
}

export function forgetLogbookRefusals(): void {
  told.clear();
}

// One session event: who, where and in what state; `more` adds the
// happening's own members (a summary, where it moved to).
export function logSession(what: SessionHappening, s: Session, more: Omit<LogbookEvent, "kind"> = {}): Promise<void> {
  const folder = typeof s.folder === "string" ? s.folder : undefined;
  return logbook({
    kind: `session.${what}`,
    session: s.title,
    key: s.id,
    project: s.projectRoot ?? s.cwd,
    folder,
    state: s.state,
    by: s.startedBy === "orchestrator" ? "orchestrator" : "person",
    ...more,
  });
}

// Where a session runs, in words for a summary.
export function placeOf(s: Pick<Session, "agent" | "host" | "role">): string {
  return `${s.agent} on ${s.host ?? "this computer"}${s.role ? `, role ${s.role}` : ""}`;
}
