// Turn marks: the turn review knows what an agent did only from the moments
// the front end tells it. For every agent session (driven here, or Claude
// Code in a terminal through its hook events) a turn's start and end become
// `review_mark`, files an agent reports it edited become `review_touch`, and
// a driven agent's shell commands become `review_tool` (a terminal's Bash
// hooks reach the review on the native side already).
//
// What the marks follow of each turn (open, armed, its tool calls and shell
// commands) is the session's `marks` in the agent state; the calls an event
// asks for come from `reviewCallsOf`, and the marks' effect sends them.
// Calls for one session go out one after another, in the order the events
// came, so a touch never overtakes the start of its turn.
import { type AgentEnvelope, invoke, sentenceOf } from "../bridge";
import { type SessionGlance, act, agentState, forgetMarkTrack, onAgentEffects, reviewCallsOf } from "../state/agentEvents";
import { sessionById } from "../state/sessions";
import { noteTouched } from "../state/overlaps";
import type { ReviewTurn } from "../bridge/commands/review";
import { toast } from "../state/toasts";
import { onMarked, tellMarked } from "../state/turns";

interface Place {
  cwd: string;
  host?: string;
}

// The review calls of each session, one after another.
const chains = new Map<string, Promise<unknown>>();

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
  const next = (chains.get(id) ?? Promise.resolve()).then(call).then(
    () => undefined,
    (error: unknown) => {
      if (told.has(id)) return;
      told.add(id);
      toast.error(`The review is not recording ${sessionById(id)?.title ?? "this session"}'s turns (${what.replace("review_", "")}): ${sentenceOf(error)}`);
    },
  );
  chains.set(id, next);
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
  act(id, { type: "marks-armed" });
  return mark(id, place, "start");
}

// The marks' effect of an event: the review calls it asks for, and the
// overlap question hears of the files an edit touched.
function markEffects(env: AgentEnvelope, before: SessionGlance): void {
  const id = env.ws_session;
  const after = id ? agentState.sessions[id]?.marks : undefined;
  if (!after) return;
  const calls = reviewCallsOf(env, before.marks, after);
  if (!calls.length) return;
  const place = placeOf(env, id);
  if (!place) return;
  for (const c of calls) {
    if (c.call === "review_mark" && c.phase === "start") void mark(id, place, "start");
    else if (c.call === "review_mark") {
      // A refused mark answers no turn.
      const closed = new Promise<ReviewTurn | null>((answered) => void mark(id, place, "end", answered).then(() => answered(null)));
      if (env.event.type === "turn_end") ends.set(env, closed);
    } else if (c.call === "review_tool") {
      const { phase, toolId } = c;
      void enqueue(id, `review_tool ${phase}`, () => invoke("review_tool", { id, ...place, phase, toolId }));
    } else {
      const paths = c.paths;
      noteTouched(id, place.cwd, paths, Date.now());
      void enqueue(id, "review_touch", () => invoke("review_touch", { id, ...place, paths }));
    }
  }
}

// The prompt marked by `markBeforePrompt` was refused: no turn follows it.
export function disarm(id: string): void {
  if (agentState.sessions[id]?.marks.armed) act(id, { type: "marks-disarmed" });
}

// The person refused a shell command: its registration ends without a snapshot.
export function markDenied(id: string, toolId: string | undefined): void {
  if (!toolId || !agentState.sessions[id]?.marks.shells.includes(toolId)) return;
  act(id, { type: "marks-denied", toolId });
  const place = placeOf(undefined, id);
  if (!place) return;
  void enqueue(id, "review_tool denied", () => invoke("review_tool", { id, ...place, phase: "denied", toolId }));
}

// Everything queued for a session so far has settled (tests, and a view that
// must not race the marks).
export function marksSettled(id: string): Promise<unknown> {
  return chains.get(id) ?? Promise.resolve();
}

export function forgetMarks(id: string): void {
  chains.delete(id);
  told.delete(id);
  forgetMarkTrack(id);
}

export function startMarks(): () => void {
  return onAgentEffects(markEffects);
}
