// The conversations of all driven sessions, fed from "agent-event" (through
// state/agentEvents, the chat being one of its readers) from the start of the page, so a session's chat is complete when its tab opens.
// Each session has one Solid store; the reducer runs inside `produce`, so
// only what an event changed re-renders. Open cards become the session's
// sticky needs-you items (and a notification when it is out of view).
import { createStore, produce, type SetStoreFunction } from "solid-js/store";
import { type AgentEnvelope, listen } from "../bridge";
import { readAgentEvents } from "../state/agentEvents";
import { addNeed, resolveNeed } from "../state/needs";
import { onAskSettled } from "../state/openAsks";
import { registerAction } from "../state/palette";
import { notifyIfOutOfView } from "../ui/notify";
import { createEffect, createRoot, untrack } from "solid-js";
import { sessionById, sessions } from "../state/sessions";
import { openTab, showTab, workbench } from "../state/workbench";
import type { ReviewTurn } from "../bridge/commands/review";
import { type ChatState, type LocalAction, applyEvent, applyLocal, newChat } from "../state/conversation";
import { callLine } from "../state/callRows";

interface Entry {
  state: ChatState;
  set: SetStoreFunction<ChatState>;
  unregister: () => void;
}

const chats = new Map<string, Entry>();
// Sessions whose events are not chat (terminal status, terminal hooks) are
// still followed by the marks, not here.
const CHAT_DRIVERS = new Set(["acp", "claude-stream"]);

export function chatOf(sessionId: string): ChatState {
  return entry(sessionId).state;
}

function entry(sessionId: string): Entry {
  let e = chats.get(sessionId);
  if (!e) {
    const s = sessionById(sessionId);
    const driver = s?.kind === "acp" || s?.kind === "claude-stream" ? s.kind : "";
    const [state, set] = createStore(newChat(sessionId, s?.agent ?? "", driver));
    // Every chat can be reached from the palette, by its session's title.
    const unregister = registerAction({
      id: `chat.open.${sessionId}`,
      title: `Open the chat of ${s?.title ?? sessionId}`,
      group: "Chat",
      run: () => openChatTab(sessionId),
    });
    chats.set(sessionId, (e = { state, set, unregister }));
  }
  return e;
}

export function needKey(sessionId: string, requestId: string): string {
  return `agent:${sessionId}:${requestId}`;
}

export function openChatTab(sessionId: string): void {
  const tab = workbench.tabs.find((t) => t.kind === "chat" && t.sessionId === sessionId);
  if (tab) showTab(tab.key);
  else openTab({ key: `chat:${sessionId}`, kind: "chat", title: sessionById(sessionId)?.title ?? "Chat", sessionId });
}

// Brings the needs-you inbox in line with the cards open after a change.
function syncNeeds(e: Entry, before: readonly string[]): void {
  const s = e.state;
  const now = new Set(s.open);
  for (const r of before) if (!now.has(r)) resolveNeed(needKey(s.sessionId, r));
  for (const r of s.open) {
    if (before.includes(r)) continue;
    const card = [...s.items].reverse().find((i) => (i.kind === "permission" || i.kind === "question") && i.requestId === r);
    if (!card || (card.kind !== "permission" && card.kind !== "question")) continue;
    const name = sessionById(s.sessionId)?.title ?? s.agent ?? "A session";
    const title = card.kind === "permission" ? `${name} asks to use ${card.tool}` : `${name} asks: ${card.text}`;
    // Named from the call's own input, as its card draws it: the one-line
    // detail can lead with whatever member the agent put first.
    const detail = card.kind === "permission" ? (card.input !== null && card.input !== undefined ? callLine(card.tool, card.input) : card.detail) : card.options.join(" · ");
    addNeed({
      key: needKey(s.sessionId, r),
      kind: card.kind,
      title,
      detail,
      sessionId: s.sessionId,
      open: () => openChatTab(s.sessionId),
    });
    void notifyIfOutOfView(s.sessionId, title, detail ? `${detail}\nOpen the Needs you list to answer.` : "Open the Needs you list to answer.");
  }
}

export function dispatchEvent(env: AgentEnvelope): void {
  if (!CHAT_DRIVERS.has(env.driver)) return;
  const e = entry(env.ws_session);
  const before = e.state.open.slice();
  e.set(produce((s) => applyEvent(s, env)));
  if (before.length || e.state.open.length) syncNeeds(e, before);
  for (const h of afterEvent) h(env.ws_session, env);
}

export function dispatchLocal(sessionId: string, action: LocalAction): void {
  const e = entry(sessionId);
  const before = e.state.open.slice();
  e.set(produce((s) => applyLocal(s, action)));
  if (before.length || e.state.open.length) syncNeeds(e, before);
}

export function updateChat(sessionId: string, change: (s: ChatState) => void): void {
  entry(sessionId).set(produce(change));
}

// The review turn a turn-end line (item `n`) closed, with the files it touched.
export function linkTurnEnd(sessionId: string, n: number, turn: ReviewTurn): void {
  if (!chats.has(sessionId)) return;
  updateChat(sessionId, (s) => {
    for (let i = s.items.length - 1; i >= 0; i--) {
      const item = s.items[i]!;
      if (item.n !== n) continue;
      if (item.kind === "turn-end") item.review = { turn: turn.n, touched: turn.touched.slice() };
      return;
    }
  });
}

// The review tab of a session, at one turn and file (its tab contract).
export function openTurnReview(sessionId: string, turn: number, path?: string): void {
  const s = sessionById(sessionId);
  openTab({
    key: `review:${sessionId}`,
    kind: "review",
    title: `Review: ${s?.title ?? sessionId}`,
    sessionId,
    data: { sessionId, cwd: s?.cwd, host: s?.host, turn, ...(path ? { path } : {}) },
  });
}

const afterEvent = new Set<(sessionId: string, env: AgentEnvelope) => void>();

// Called after each event is in the store (the composer sends held messages
// once a turn ends).
export function onChatEvent(h: (sessionId: string, env: AgentEnvelope) => void): () => void {
  afterEvent.add(h);
  return () => afterEvent.delete(h);
}

export function forgetChat(sessionId: string): void {
  const e = chats.get(sessionId);
  if (!e) return;
  for (const r of e.state.open) resolveNeed(needKey(sessionId, r));
  e.unregister();
  chats.delete(sessionId);
}

// Whether the chat takes no message: its agent ended (its exit came), or the
// session is a record only (restored after the app restarted, or left on a host).
export function chatEnded(sessionId: string): boolean {
  const s = sessionById(sessionId);
  return chatOf(sessionId).ended || s?.state === "ended" || s?.detached === true;
}

export function startChatStore(): () => void {
  // A session started again takes messages again: its last exit is over.
  const restarts = createRoot((dispose) => {
    createEffect(() => {
      for (const s of sessions.list) {
        if (s.state !== "starting") continue;
        const e = chats.get(s.id);
        if (e && untrack(() => e.state.ended)) e.set("ended", false);
      }
    });
    return dispose;
  });
  // The conversation is the chat's own part of the agent state: its reducer
  // runs here, on the envelope, into this session's store.
  const a = readAgentEvents((env) => dispatchEvent(env));
  const b = listen("acp-terminal", (t) =>
    dispatchLocal(t.ws_session, {
      type: "terminal",
      terminalId: t.terminal_id,
      data: typeof t.data === "string" ? t.data : "",
      ...(t.exited ? { exited: true, exitCode: t.exit_code ?? null } : {}),
    }),
  );
  // A card answered in another view (the Orchestrator's approval cards are
  // drawn there too) closes here with the answer given.
  const c = onAskSettled((session, requestId, optionId) => {
    const e = chats.get(session);
    if (!e || !untrack(() => e.state.open.includes(requestId))) return;
    const card = untrack(() => e.state.items.find((i) => i.kind === "permission" && i.requestId === requestId));
    const label = (card?.kind === "permission" && card.options.find((o) => o.id === optionId)?.label) || optionId;
    dispatchLocal(session, { type: "answered", requestId, label });
  });
  return () => {
    a();
    b();
    c();
    restarts();
  };
}
