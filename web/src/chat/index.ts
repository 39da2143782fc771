// The chat view's start: its tab kind, the conversation store fed from the
// agents' events, the turn marks, and the sender of held messages.
import { lazy } from "solid-js";
import { registerAction } from "../state/palette";
import { activeTab, registerTabKind } from "../state/workbench";
import { cancelTurn, respond, startHeldSender } from "./actions";
import { armAutoTake, loadAuto, questionKey } from "./autoAnswer";
import { setUpBridge, startBridgeProgress } from "./bridgeSetup";
import { endMarkOf, startMarks } from "./marks";
import { chatOf, linkTurnEnd, setChatStep, startChatStore } from "./store";
import { setLivePrompts } from "../state/fork";

// The pages load with their first tab or section, not with the first frame.
const ChatTab = lazy(() => import("./ChatView").then((m) => ({ default: m.ChatTab })));

let started = false;

export function startChat(): void {
  if (started) return;
  started = true;
  registerTabKind("chat", ChatTab);
  // The marks' effect of each event runs before the chat's (a held message
  // sent at a turn's end is marked after that end).
  startMarks();
  startChatStore();
  setLivePrompts((id) => chatOf(id).prompts);
  startHeldSender();
  startBridgeProgress();
  void loadAuto();
  // A question with a remembered answer waits for the person, then takes it.
  setChatStep("remembered", (sessionId, env) => {
    const e = env.event;
    if (e.type !== "question" || !e.request_id) return;
    const requestId = e.request_id;
    const stillOpen = () => chatOf(sessionId).open.includes(requestId);
    void loadAuto().then(() =>
      armAutoTake(sessionId, requestId, questionKey(e.text, e.options), stillOpen, (rule) =>
        respond(sessionId, requestId, rule.answer, `${rule.label} (taken by itself)`),
      ),
    );
  });
  // A turn's end line names the files it touched, each to its review, once
  // the mark of that end answered with the turn.
  setChatStep("reviewed", (sessionId, env) => {
    if (env.event.type !== "turn_end") return;
    const items = chatOf(sessionId).items;
    const line = items[items.length - 1];
    if (line?.kind !== "turn-end") return;
    const n = line.n;
    void endMarkOf(env)?.then((turn) => turn && linkTurnEnd(sessionId, n, turn));
  });
  // The one agent whose ACP side is an adapter the app installs.
  registerAction({ id: "chat.bridge.codex", title: "Set up the ACP bridge for Codex", group: "Chat", run: () => void setUpBridge("codex") });
  registerAction({
    id: "chat.cancel",
    title: "Cancel the agent's turn",
    group: "Chat",
    keys: "Esc",
    when: () => {
      const tab = activeTab();
      return tab?.kind === "chat" && !!tab.sessionId && chatOf(tab.sessionId).busy;
    },
    run: () => {
      const tab = activeTab();
      if (tab?.kind === "chat" && tab.sessionId && chatOf(tab.sessionId).busy) void cancelTurn(tab.sessionId);
    },
  });
}
