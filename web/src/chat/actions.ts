// What the person does in a chat, as commands. Every call settles; a refusal
// is put into the conversation as its sentence (or thrown back to the card
// that asked, so the card shows it).
import { createEffect, createRoot } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import { answerRefusal, noteGateAnswered } from "../state/gateLapse";
import { askSettled } from "../state/openAsks";
import { sessionById } from "../state/sessions";
import { disarmAutoTake } from "./autoAnswer";
import { disarm, markBeforePrompt, markDenied } from "./marks";
import { driverQueues, firstHeld, takeHeld } from "../state/conversation";
import { addLineSource, lineSeq, startLineOrder } from "../state/lineOrder";
import { chatOf, dispatchLocal, hasChat, updateChat } from "./store";

// Settles once the session's agent is no longer starting: up, or ended by a
// start that failed (which always leaves "starting").
function agentStarted(sessionId: string): Promise<void> {
  if (sessionById(sessionId)?.state !== "starting") return Promise.resolve();
  return new Promise((resolve) =>
    createRoot((dispose) => {
      createEffect(() => {
        if (sessionById(sessionId)?.state === "starting") return;
        dispose();
        resolve();
      });
    }),
  );
}

export async function sendPrompt(sessionId: string, text: string, files: string[] = []): Promise<void> {
  const s = chatOf(sessionId);
  // A driver that refuses prompts during a turn gets them from here, one
  // after each turn; Claude Code's driver keeps its own queue.
  if (s.busy && !driverQueues(s.driver)) {
    dispatchLocal(sessionId, { type: "sent", text, files, hold: true, seq: lineSeq() });
    return;
  }
  dispatchLocal(sessionId, { type: "sent", text, files, hold: false });
  // A message typed while the agent starts (again) waits for it: sent now,
  // it would reach no agent and be refused.
  await agentStarted(sessionId);
  if (!s.busy) await markBeforePrompt(sessionId);
  try {
    await invoke("agent_prompt", files.length ? { id: sessionId, text, files } : { id: sessionId, text });
  } catch (error) {
    disarm(sessionId);
    dispatchLocal(sessionId, { type: "send-failed", text, message: sentenceOf(error) });
  }
}

// Once a session's turn is over, the earliest line waiting for it goes:
// the person's next held message, or lines other views queued before it.
export function startHeldSender(): () => void {
  const source = addLineSource({
    first: (sessionId) => (hasChat(sessionId) ? firstHeld(chatOf(sessionId)) : undefined),
    send: async (sessionId) => {
      let held: ReturnType<typeof takeHeld>;
      updateChat(sessionId, (s) => {
        held = takeHeld(s);
      });
      if (!held!) return false;
      await sendPrompt(sessionId, held.text, held.files ?? []);
      return true;
    },
  });
  const turns = startLineOrder();
  return () => {
    source();
    turns();
  };
}

// Answers a card; a refusal is thrown so the card can show it where it is.
// `denied` says whether the option refuses, where its kind tells (an agent's
// option id may read "deny" and allow); without it the app's own ids tell.
export async function respond(sessionId: string, requestId: string, optionId: string, label: string, toolId?: string, denied?: boolean): Promise<void> {
  dispatchLocal(sessionId, { type: "answering", requestId, label });
  try {
    await invoke("agent_respond", { id: sessionId, requestId, optionId });
  } catch (error) {
    dispatchLocal(sessionId, { type: "answer-failed", requestId });
    // An Orchestrator's approval card that lapsed says so, not "already answered".
    const sentence = sentenceOf(error);
    const told = answerRefusal(sessionId, requestId, sentence);
    throw told === sentence ? error : new Error(told);
  }
  noteGateAnswered(sessionId, requestId);
  disarmAutoTake(sessionId, requestId);
  dispatchLocal(sessionId, { type: "answered", requestId, label });
  // After this card closed with its own words: other views close theirs.
  askSettled(sessionId, requestId, optionId);
  if (denied ?? (/^(deny|reject)/.test(optionId) || optionId === "")) markDenied(sessionId, toolId);
}

export async function cancelTurn(sessionId: string): Promise<void> {
  dispatchLocal(sessionId, { type: "cancel" });
  try {
    await invoke("agent_cancel", { id: sessionId });
  } catch (error) {
    updateChat(sessionId, (s) => {
      s.pending = null;
    });
    dispatchLocal(sessionId, { type: "refused", message: sentenceOf(error) });
  }
}

export async function stopSession(sessionId: string): Promise<void> {
  dispatchLocal(sessionId, { type: "stop" });
  try {
    await invoke("agent_stop", { id: sessionId });
  } catch (error) {
    dispatchLocal(sessionId, { type: "refused", message: sentenceOf(error) });
  }
}

export async function setMode(sessionId: string, mode: string): Promise<void> {
  try {
    await invoke("agent_set_mode", { id: sessionId, mode });
  } catch (error) {
    dispatchLocal(sessionId, { type: "refused", message: sentenceOf(error) });
  }
}

// Drops one message the front end still holds (not one the driver keeps).
export function dropHeld(sessionId: string, index: number): void {
  updateChat(sessionId, (s) => {
    if (s.queue[index]?.state === "held") s.queue.splice(index, 1);
  });
}
