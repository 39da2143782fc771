// Approval cards: an Orchestrator conversation's tool call that the person
// must approve comes as a `needs_permission` of that conversation, its
// request id "cloud-gate-<n>". The card shows here and in the inbox; the
// chat view may show the same card, and whichever answers first wins (the
// other's answer is told "This question was already answered.").
import { invoke, sentenceOf } from "../bridge";
import { sessionById } from "../state/sessions";
import { toast } from "../state/toasts";
import { ALREADY, GATE_PREFIX, LAPSED, answerRefusal, noteGateAnswered, noteGateShown } from "../state/gateLapse";
import { askSettled } from "../state/openAsks";
import { type Seen, cards, dropCard, setCardTarget, showCard, takeSeen } from "./cards";
import { knownHosts, loadHostNames } from "./permits";
import { NO_TARGET, TARGETED, allowCall, allowCard, dropCardPin, noteDrawn, pinCard, targetOrWhy } from "./target";

export { GATE_PREFIX };

// What the card says each tool would do.
export const DOES: Record<string, string> = {
  cloud_close_session: "close a session",
  cloud_resume_session: "resume a session",
  cloud_start_session: "start a session",
  cloud_message_session: "message a session",
  cloud_set_role: "change a session's role",
  cloud_restart_session: "restart a session",
  cloud_post: "post to the team's vault",
  cloud_propose_task: "propose a shared task",
  cloud_task_decide: "decide on a proposed task",
  cloud_task_priority: "set a task's priority",
  cloud_start_on_task: "start a session on a task",
  cloud_move_everything: "move everything to a host",
  cloud_request_secret: "ask for a secret",
};

// The chat view files the same card under this key in the inbox; using it
// too keeps one entry there, now with the answers on it.
const keyOf = (session: string, requestId: string) => `agent:${session}:${requestId}`;

// The one answer to an approval card, whichever surface gives it (its
// card in the Orchestrator's view, Needs you, the chat's copy): a yes hands
// the card's own pin, with what that surface showed, to its call's act; a
// no drops that card's pin and no other. The yes is noted before the answer
// goes, as the call may reach the page before the answer's promise settles.
// Answers undefined when the answer reached the card, else the sentence.
export async function answerGate(session: string, requestId: string, optionId: "allow" | "deny", seen: Seen = { whole: false }): Promise<string | undefined> {
  const undo = optionId === "allow" ? allowCard(requestId, seen) : (dropCardPin(requestId), () => {});
  try {
    await invoke("agent_respond", { id: session, requestId, optionId });
  } catch (error) {
    undo();
    return answerRefusal(session, requestId, sentenceOf(error));
  }
  dropCardPin(requestId);
  noteGateAnswered(session, requestId);
  askSettled(session, requestId, optionId);
  dropCard(keyOf(session, requestId));
  return undefined;
}

// The answer reached the card: true; the card was settled before, or the
// answer failed: false (a lapsed Allow, or another failure, is told).
export async function respond(session: string, requestId: string, optionId: "allow" | "deny", seen?: Seen): Promise<boolean> {
  const sentence = await answerGate(session, requestId, optionId, seen);
  if (sentence === undefined) return true;
  // A lapsed Allow is told so; answered before in another view, it stays quiet.
  if (sentence === LAPSED && optionId === "allow") toast.error(sentence);
  else if (sentence !== ALREADY && sentence !== LAPSED) toast.error(sentence);
  return false;
}

// Tools whose handler shows its own card unless the person allowed this very
// call on a card that said all it changes (gateFacts): each yes given here is
// taken once, by the call with the same tool and arguments. A card whose
// facts were not all found, or that was allowed from a list that does not
// show them, leaves the handler's own card to ask. The yes is noted before
// the answer goes, as the call may reach the page before the answer's
// promise settles.
export const OWN_CARD = new Set([
  "cloud_move_everything",
  "cloud_propose_task",
  "cloud_task_decide",
  "cloud_task_priority",
  // Their handlers ask again for a project set to observe, and a message
  // whose text answers a waiting question asks to send that answer.
  "cloud_message_session",
  "cloud_set_role",
  "cloud_close_session",
  "cloud_restart_session",
  // Their handlers ask again for a project set to observe; the card names
  // the place the start comes to.
  "cloud_start_session",
  "cloud_start_on_task",
  // The card names the conversation it brings back.
  "cloud_resume_session",
]);
// The person allowed this call on a card that said it all (the chat's card
// of a Claude Code Orchestrator); `shown` is what that card said it comes
// to. `undo` takes the yes back when the answer did not reach the agent.
export function allowedWhole(session: string, tool: string, args: unknown, shown = ""): () => void {
  if (!OWN_CARD.has(tool)) return () => {};
  return allowCall(session, tool, args, shown);
}

// The page's own card of a call the native side let through.
export const CALL_CARD = "orch:call:";

export function hearGate(env: { ws_session?: string; driver?: string; event?: Record<string, unknown> }): void {
  const session = env?.ws_session;
  const e = env?.event;
  // A hook's event is no card of the gate's and ends none: its body and its
  // request id are whatever the session's processes wrote.
  if (!session || !e || env.driver === "claude-pty") return;
  if (e.type === "needs_permission" && typeof e.request_id === "string" && e.request_id.startsWith(GATE_PREFIX)) {
    const requestId = e.request_id;
    noteGateShown(session, requestId);
    const who = sessionById(session)?.title ?? "The Orchestrator";
    const tool = String(e.tool ?? "");
    const args = (e.input && typeof e.input === "object" && !Array.isArray(e.input) ? e.input : {}) as Record<string, unknown>;
    // The target as the card is drawn is the one the call may act on: pinned
    // to it now, named on the card and in the needs-you list.
    const found = targetOrWhy(tool, args, { kind: "queen", session }, knownHosts());
    const target = found && typeof found === "object" ? { key: found.key, words: found.words, ...(found.parts ? { parts: found.parts } : {}) } : undefined;
    if (target) {
      pinCard(requestId, session, tool, e.input, target);
      noteDrawn(target);
    } else if (typeof found === "string" && TARGETED.has(tool)) pinCard(requestId, session, tool, e.input, { key: NO_TARGET, words: found });
    showCard(
      {
        key: keyOf(session, requestId),
        kind: "approval",
        sessionId: session,
        title: `${who} wants to ${DOES[String(e.tool)] ?? `run ${String(e.tool ?? "a tool")}`}`,
        ...(typeof e.detail === "string" && e.detail ? { detail: e.detail } : {}),
        data: { requestId, tool: e.tool, input: e.input },
        ...(target ? { target } : {}),
      },
      (yes) => void respond(session, requestId, yes ? "allow" : "deny", takeSeen(keyOf(session, requestId))),
    );
    // Hosts not read yet: the target once they are.
    if (!target && !knownHosts().registry)
      void loadHostNames().then((hosts) => {
        const late = targetOrWhy(tool, args, { kind: "queen", session }, hosts);
        if (!late || typeof late !== "object" || !cards.list.some((c) => c.key === keyOf(session, requestId))) return;
        pinCard(requestId, session, tool, e.input, late);
        noteDrawn(late);
        setCardTarget(keyOf(session, requestId), { key: late.key, words: late.words, ...(late.parts ? { parts: late.parts } : {}) });
      });
    return;
  }
  // The conversation moved on or stopped: its open gates were settled natively.
  if (e.type === "turn_end" || e.type === "exit" || e.type === "error") {
    for (const c of cards.list.filter((c) => c.kind === "approval" && c.sessionId === session && c.key.startsWith(`agent:${session}:${GATE_PREFIX}`))) {
      dropCard(c.key);
      dropCardPin(String(c.data?.requestId ?? ""));
    }
  }
}
