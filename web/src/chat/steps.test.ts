// The chat's steps after an event run in their stated order, whatever order
// they were set in, and only for a conversation's events.
import { afterEach, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { CHAT_STEPS, forgetChat, setChatStep, startChatStore } from "./store";

afterEach(() => {
  forgetChat("steps-1");
  setNative(undefined);
});

it("runs the remembered answer and the review link in that order", () => {
  const bridge = new RecordingBridge();
  setNative(bridge);
  const stop = startChatStore();
  const ran: string[] = [];
  const unset = [...CHAT_STEPS].reverse().map((step) => setChatStep(step, (id, env) => ran.push(`${step} ${id} ${env.event.type}`)));
  const end = { type: "turn_end", summary: null, stop_reason: null } as const;
  bridge.emit("agent-event", { ws_session: "steps-1", agent_session_id: null, agent: "claude", driver: "claude-stream", event: end, raw: null });
  // A terminal's hooks are no conversation: no step hears them.
  bridge.emit("agent-event", { ws_session: "steps-1", agent_session_id: null, agent: "claude", driver: "claude-pty", event: end, raw: null });
  expect(ran).toEqual(["remembered steps-1 turn_end", "reviewed steps-1 turn_end"]);
  // A step taken away runs no more; the others go on.
  unset[1]!();
  ran.length = 0;
  bridge.emit("agent-event", { ws_session: "steps-1", agent_session_id: null, agent: "claude", driver: "claude-stream", event: end, raw: null });
  expect(ran).toEqual(["reviewed steps-1 turn_end"]);
  for (const u of unset) u();
  stop();
});
