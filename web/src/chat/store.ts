// The conversations of all driven sessions: each is its session's part of
// the agent state (state/agentEvents), which the agent events and the
// person's own actions here change inside `produce`, so only what changed
// re-renders; it is kept from the start of the page, so a session's chat is
// complete when its tab opens. The chat's effect of each event: open cards
// become the session's sticky needs-you items (and a notification when it
// is out of view), and the chat's own followers hear the event.
import { type AgentEnvelope, listen } from "../bridge";
import { CHAT_DRIVERS, type SessionGlance, changeChat, chatState, forgetChatState, onAgentEffects } from "../state/agentEvents";
import { addNeed, resolveNeed } from "../state/needs";
import { isReplayed, onAskSettled } from "../state/openAsks";
import { registerAction } from "../state/palette";
import { notifyIfOutOfView } from "../ui/notify";
import { createEffect, createRoot, untrack } from "solid-js";
import { sessionById, sessions } from "../state/sessions";
import { openTab, showTab, workbench } from "../state/workbench";
import type { ReviewTurn } from "../bridge/commands/review";
import { type ChatState, type LocalAction, applyLocal } from "../state/conversation";
import { callLine } from "../state/callRows";

// The palette's entry of each chat there is.
const entries = new Map<string, () => void>();

// Whether the page holds a chat for the session yet (chatOf makes one).
export const hasChat = (sessionId: string): boolean => entries.has(sessionId);

export function chatOf(sessionId: string): ChatState {
  if (!entries.has(sessionId)) {
    const s = sessionById(sessionId);
    // Every chat can be reached from the palette, by its session's title.
    entries.set(
      sessionId,
      registerAction({
        id: `chat.open.${sessionId}`,
        title: `Open the chat of ${s?.title ?? sessionId}`,
        group: "Chat",
        run: () => openChatTab(sessionId),
      }),
    );
  }
  const s = sessionById(sessionId);
  return chatState(sessionId, s?.agent ?? "", s?.kind === "acp" || s?.kind === "claude-stream" ? s.kind : "");
}

export function needKey(sessionId: string, requestId: string): string {
  return `agent:${sessionId}:${requestId}`;
}

export function openChatTab(sessionId: string): void {
  const tab = workbench.tabs.find((t) => t.kind === "chat" && t.sessionId === sessionId);
  if (tab) showTab(tab.key);
  else openTab({ key: `chat:${sessionId}`, kind: "chat", title: sessionById(sessionId)?.title ?? "Chat", sessionId });
}

// Brings the needs-you inbox in line with the cards open after a change; a
// card heard again after a load was notified when it first came.
function syncNeeds(s: ChatState, before: readonly string[], told = false): void {
  if (!before.length && !s.open.length) return;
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
    if (!told) void notifyIfOutOfView(s.sessionId, title, detail ? `${detail}\nOpen the Needs you list to answer.` : "Open the Needs you list to answer.");
  }
}

// The chat's effect of an event its reducer has taken in.
function chatEffects(env: AgentEnvelope, before: SessionGlance): void {
  if (!CHAT_DRIVERS.has(env.driver)) return;
  syncNeeds(chatOf(env.ws_session), before.open, isReplayed(env));
  for (const h of afterEvent) h(env.ws_session, env);
}

export function dispatchLocal(sessionId: string, action: LocalAction): void {
  const before = chatOf(sessionId).open.slice();
  changeChat(sessionId, (s) => applyLocal(s, action));
  syncNeeds(chatOf(sessionId), before);
}

export function updateChat(sessionId: string, change: (s: ChatState) => void): void {
  chatOf(sessionId);
  changeChat(sessionId, change);
}

// The review turn a turn-end line (item `n`) closed, with the files it touched.
export function linkTurnEnd(sessionId: string, n: number, turn: ReviewTurn): void {
  if (!entries.has(sessionId)) return;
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
  const unregister = entries.get(sessionId);
  if (unregister) {
    for (const r of chatOf(sessionId).open) resolveNeed(needKey(sessionId, r));
    unregister();
    entries.delete(sessionId);
  }
  forgetChatState(sessionId);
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
        if (entries.has(s.id) && untrack(() => chatOf(s.id).ended)) updateChat(s.id, (c) => void (c.ended = false));
      }
    });
    return dispose;
  });
  const a = onAgentEffects(chatEffects);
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
    if (!entries.has(session) || !untrack(() => chatOf(session).open.includes(requestId))) return;
    const card = untrack(() => chatOf(session).items.find((i) => i.kind === "permission" && i.requestId === requestId));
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
