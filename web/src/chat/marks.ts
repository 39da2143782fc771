// Turn marks: the turn review knows what an agent did only from the moments
// the front end tells it. For every agent session (driven here, or Claude
// Code in a terminal through its hook events) a turn's start and end become
// `review_mark`, files an agent reports it edited become `review_touch`, and
// a driven agent's shell commands become `review_tool` (a terminal's Bash
// hooks reach the review on the native side already).
//
// Calls for one session go out one after another, in the order the events
// came, so a touch never overtakes the start of its turn.
import { type AgentEnvelope, invoke, sentenceOf } from "../bridge";
import { readAgentEvents } from "../state/agentEvents";
import { sessionById } from "../state/sessions";
import { noteTouched } from "../state/overlaps";
import type { ReviewTurn } from "../bridge/commands/review";
import { toast } from "../state/toasts";
import { onMarked, tellMarked } from "../state/turns";

interface Place {
  cwd: string;
  host?: string;
}

interface Track {
  chain: Promise<unknown>;
  open: boolean; // a turn is open (start sent, end not yet)
  armed: boolean; // the composer marked the start before sending the prompt
  inputs: Map<string, { name: string; input: unknown }>;
  shells: Set<string>; // tool ids registered with review_tool "start"
}

const tracks = new Map<string, Track>();

function track(id: string): Track {
  let t = tracks.get(id);
  if (!t) tracks.set(id, (t = { chain: Promise.resolve(), open: false, armed: false, inputs: new Map(), shells: new Set() }));
  return t;
}

function placeOf(env: AgentEnvelope | undefined, id: string): Place | undefined {
  const s = sessionById(id);
  const host = s?.host && s.host !== "local" ? s.host : undefined;
  let cwd = s?.cwd;
  if (!cwd && env) {
    const raw = env.raw as Record<string, unknown> | null;
    if (raw && typeof raw === "object" && typeof raw.cwd === "string") cwd = raw.cwd;
  }
  if (!cwd) return undefined;
  return host ? { cwd, host } : { cwd };
}

// Queues one review call for a session; a refusal is told once per session,
// never thrown: the person's work goes on without a mark.
const told = new Set<string>();
function enqueue(id: string, what: string, call: () => Promise<unknown>): Promise<void> {
  const t = track(id);
  const next = t.chain.then(call).then(
    () => undefined,
    (error: unknown) => {
      if (told.has(id)) return;
      told.add(id);
      toast.error(`The review is not recording ${sessionById(id)?.title ?? "this session"}'s turns (${what.replace("review_", "")}): ${sentenceOf(error)}`);
    },
  );
  t.chain = next;
  return next;
}

export { onMarked };

function mark(id: string, place: Place, phase: "start" | "end", answered?: (turn: ReviewTurn | null) => void): Promise<void> {
  return enqueue(id, `review_mark ${phase}`, async () => {
    const turn = (await invoke("review_mark", { id, ...place, phase })) ?? null;
    tellMarked(id, phase, turn);
    answered?.(turn);
  });
}

// The turn each "turn_end" envelope closed, as its mark answered (null when
// no review follows the session's folder). The chat's turn-end line links
// the turn's files to their review through it.
const ends = new WeakMap<AgentEnvelope, Promise<ReviewTurn | null>>();
export function endMarkOf(env: AgentEnvelope): Promise<ReviewTurn | null> | undefined {
  return ends.get(env);
}

// The composer calls this before it sends a prompt to an idle session, so the
// turn's "before" is the worktree as it was before the agent saw the prompt.
// Settles once the mark is done (or refused).
export function markBeforePrompt(id: string): Promise<void> {
  const place = placeOf(undefined, id);
  if (!place) return Promise.resolve();
  const t = track(id);
  t.armed = true;
  t.open = true;
  return mark(id, place, "start");
}

function isShell(env: AgentEnvelope, name: string): boolean {
  if (env.driver === "claude-stream") return name === "Bash";
  if (env.driver === "acp") return name === "execute";
  return false; // the hook receiver's Bash events reach the review natively
}

const EDIT_TOOLS = new Set(["Edit", "MultiEdit", "Write", "NotebookEdit"]);
const ACP_EDIT_KINDS = new Set(["edit", "delete", "move"]);

// Paths an edit tool call names: its input's path members, and for ACP the
// "Edited <path>" lines of its output and the locations of its update.
export function touchedPaths(driver: string, name: string, input: unknown, output: string | null, raw: unknown): string[] {
  const out: string[] = [];
  const add = (p: unknown) => {
    if (typeof p === "string" && p && !out.includes(p)) out.push(p);
  };
  const o = input && typeof input === "object" ? (input as Record<string, unknown>) : {};
  if (driver === "acp") {
    if (!ACP_EDIT_KINDS.has(name)) return out;
    add(o.path);
    add(o.file_path);
    add(o.destination);
    for (const m of (output ?? "").matchAll(/^Edited (.+)$/gm)) if (m[1] !== "a file") add(m[1]);
    const locations = raw && typeof raw === "object" ? (raw as Record<string, unknown>).locations : undefined;
    if (Array.isArray(locations)) for (const l of locations) add((l as Record<string, unknown>)?.path);
    return out;
  }
  if (!EDIT_TOOLS.has(name)) return out;
  add(o.file_path);
  add(o.notebook_path);
  return out;
}

export function onAgentEvent(env: AgentEnvelope): void {
  if (env.driver === "osc" || !env.ws_session) return;
  const id = env.ws_session;
  const e = env.event;
  const t = track(id);
  switch (e.type) {
    case "turn_start": {
      if (t.armed) {
        t.armed = false;
        return;
      }
      const place = placeOf(env, id);
      if (!place) return;
      t.open = true;
      void mark(id, place, "start");
      return;
    }
    case "turn_end":
    case "exit": {
      // `armed` stays: it belongs to the next prompt, which may already be
      // on its way (a held message sent as this turn ended).
      if (e.type === "exit") t.armed = false;
      if (e.type === "exit" && !t.open) return;
      const place = placeOf(env, id);
      t.open = false;
      t.inputs.clear();
      if (!place) return;
      for (const toolId of t.shells) void enqueue(id, "review_tool end", () => invoke("review_tool", { id, ...place, phase: "end", toolId }));
      t.shells.clear();
      // A refused mark answers no turn.
      const closed = new Promise<ReviewTurn | null>((answered) => void mark(id, place, "end", answered).then(() => answered(null)));
      if (e.type === "turn_end") ends.set(env, closed);
      return;
    }
    case "tool_start": {
      if (e.id) t.inputs.set(e.id, { name: e.name, input: e.input });
      if (!e.id || !isShell(env, e.name) || t.shells.has(e.id)) return;
      const place = placeOf(env, id);
      if (!place) return;
      const toolId = e.id;
      t.shells.add(toolId);
      void enqueue(id, "review_tool start", () => invoke("review_tool", { id, ...place, phase: "start", toolId }));
      return;
    }
    case "tool_end": {
      const started = e.id ? t.inputs.get(e.id) : undefined;
      if (e.id) t.inputs.delete(e.id);
      const place = placeOf(env, id);
      if (!place) return;
      if (e.id && t.shells.delete(e.id)) {
        const toolId = e.id;
        void enqueue(id, "review_tool end", () => invoke("review_tool", { id, ...place, phase: "end", toolId }));
      }
      if (!e.ok) return;
      const input = started?.input ?? (env.raw as Record<string, unknown> | null)?.tool_input;
      const paths = touchedPaths(env.driver, started?.name ?? e.name, input, e.output, env.raw);
      if (!paths.length) return;
      // The overlap question hears of these edits too.
      noteTouched(id, place.cwd, paths, Date.now());
      void enqueue(id, "review_touch", () => invoke("review_touch", { id, ...place, paths }));
      return;
    }
    default:
      return;
  }
}

// The prompt marked by `markBeforePrompt` was refused: no turn follows it.
export function disarm(id: string): void {
  track(id).armed = false;
}

// The person refused a shell command: its registration ends without a snapshot.
export function markDenied(id: string, toolId: string | undefined): void {
  if (!toolId) return;
  const t = track(id);
  if (!t.shells.delete(toolId)) return;
  const place = placeOf(undefined, id);
  if (!place) return;
  void enqueue(id, "review_tool denied", () => invoke("review_tool", { id, ...place, phase: "denied", toolId }));
}

// Everything queued for a session so far has settled (tests, and a view that
// must not race the marks).
export function marksSettled(id: string): Promise<unknown> {
  return track(id).chain;
}

export function forgetMarks(id: string): void {
  tracks.delete(id);
  told.delete(id);
}

export function startMarks(): () => void {
  return readAgentEvents((env) => onAgentEvent(env));
}
