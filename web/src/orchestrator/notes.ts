// Merge and install notes: what agents announce on the bus once a change
// is merged or a new build is installed. Reminders set on "note.merge" or
// "note.install" fire on the first such note after they were set (or on
// every one, with repeat).
import type { AgentRow, BusMessage } from "../state/bus";
import { type Trigger, onEvent } from "./reminders";
import { invoke } from "../bridge";
import { logbook } from "../state/logbook";
import { sessionById } from "../state/sessions";

export type NoteKind = "merge" | "install";

const BY_CATEGORY: Record<string, NoteKind> = { merge: "merge", merged: "merge", install: "install", installed: "install" };

// A note is a message of its own category, or one whose first line says so
// the way workers' protocol lines do ("MERGED feat/x 1a2b3c into main",
// "Installed: main 1a2b3c"). "Installed the deps, testing now" is progress.
export function noteKind(m: Pick<BusMessage, "category" | "message">): NoteKind | null {
  const category = typeof m.category === "string" ? m.category.trim().toLowerCase() : "";
  if (BY_CATEGORY[category]) return BY_CATEGORY[category]!;
  if (typeof m.message !== "string") return null;
  const first = (m.message.trimStart().split("\n", 1)[0] ?? "").replace(/^[*_#>`\s-]+/, "");
  const word = /^(MERGED|INSTALLED)\b/.exec(first)?.[1] ?? /^(merged|installed|merge|install)\s*:/i.exec(first)?.[1];
  if (!word) return null;
  return word.toLowerCase().startsWith("merge") ? "merge" : "install";
}

const keyOf = (m: BusMessage) =>
  typeof m.id === "string" || typeof m.id === "number" ? `id:${m.id}` : `at:${String(m.from)}\u0000${String(m.timestamp)}\u0000${String(m.message)}`;

const heard = new Set<string>();
const HEARD_MAX = 5000;

// Reminders that wait on a note: while one is open the bus is worth reading.
export function waitsOnNotes(list: readonly Trigger[]): boolean {
  return list.some((t) => (t.on?.event === "note.merge" || t.on?.event === "note.install") && (!t.fired || t.on.repeat));
}

// The messages of the bus as the page holds them: each note is heard once
// and fires the reminders waiting on its kind, from the session of the
// agent that wrote it. Answers how many new notes there were.
export async function hearNotes(messages: readonly BusMessage[], agents: readonly AgentRow[] = [], now = Date.now()): Promise<number> {
  if (heard.size > HEARD_MAX) {
    const keep = new Set(messages.map(keyOf));
    for (const k of [...heard]) if (!keep.has(k)) heard.delete(k);
  }
  let notes = 0;
  for (const m of messages) {
    const key = keyOf(m);
    if (heard.has(key)) continue;
    heard.add(key);
    const kind = noteKind(m);
    if (!kind) continue;
    notes++;
    // A copy from the stream has no session yet: the agent's row names it.
    const session = m.from_session ?? agents.find((a) => a.agent_id === m.from && (!m.machine || a.machine === m.machine))?.session ?? undefined;
    const said = typeof m.timestamp === "string" ? Date.parse(m.timestamp) : NaN;
    if (Number.isFinite(said)) await logNote(kind, m, session, said);
    await onEvent(`note.${kind}`, session, Number.isFinite(said) ? said : now);
  }
  return notes;
}

// The bus holds its notes across restarts of the app: a note goes into the
// logbook once, when it is newer than the newest one there already (each
// line carries the note's own time).
let logged: Promise<number> | null = null;
function loggedUntil(): Promise<number> {
  logged ??= invoke("logbook_query", { kind: "bus.", limit: 1 }).then(
    (r) => Number(r?.events?.[r.events.length - 1]?.t ?? 0) || 0,
    () => Number.POSITIVE_INFINITY,
  );
  return logged;
}

async function logNote(kind: NoteKind, m: BusMessage, session: string | undefined, at: number): Promise<void> {
  if (at <= (await loggedUntil())) return;
  const first = (typeof m.message === "string" ? m.message.trim().split("\n", 1)[0] : "") ?? "";
  await logbook({
    kind: `bus.${kind}`,
    t: at,
    ...(session ? { key: session, session: sessionById(session)?.title ?? session } : {}),
    ...(typeof m.project_root === "string" ? { project: m.project_root } : {}),
    by: String(m.from ?? ""),
    summary: first || (kind === "merge" ? "merged" : "installed"),
  });
}

export function forgetNotes(): void {
  heard.clear();
  logged = null;
}
