import { describe, expect, it } from "vitest";
import type { AgentEnvelope } from "../bridge";
import { type ChatState, applyEvent, applyLocal, newChat, takeHeld } from "./conversation";
import { cancelled, env, limit, longTurn, permissions, question, withdrawn } from "../chat/fixtures/streams";

function run(stream: AgentEnvelope[], s: ChatState = newChat("s1", "claude", stream[0]?.driver ?? "")): ChatState {
  for (const e of stream) applyEvent(s, e);
  return s;
}

const kinds = (s: ChatState) => s.items.map((i) => i.kind);

describe("a long turn with tools", () => {
  const s = run(longTurn);

  it("keeps the order: prompt, thought, answer, tools, one plan, answer, tools, answer, turn end", () => {
    expect(kinds(s)).toEqual(["user", "answer", "answer", "tools", "plan", "answer", "tools", "answer", "turn-end"]);
    expect(s.busy).toBe(false);
    expect(s.turns).toBe(1);
    expect(s.mode).toBe("default");
  });

  it("groups tool steps and pairs each end with its start", () => {
    const groups = s.items.filter((i) => i.kind === "tools");
    expect(groups[0]!.kind === "tools" && groups[0]!.steps.map((t) => [t.name, t.state, t.output])).toEqual([
      ["Read", "ok", "1\texpect(add(1, 2)).toBe(3)"],
      ["Bash", "failed", "1 failed"],
    ]);
    const second = groups[1]!;
    expect(second.kind === "tools" && second.steps[1]!.subagent).toEqual({ type: "reviewer", description: "Check the fix" });
    expect(Object.keys(s.tools)).toEqual([]);
  });

  it("updates the turn's plan in place and joins Claude's text blocks as paragraphs", () => {
    const plans = s.items.filter((i) => i.kind === "plan");
    expect(plans).toHaveLength(1);
    expect(plans[0]!.kind === "plan" && plans[0]!.entries.map((e) => e.status)).toEqual(["completed", "completed"]);
    const answer = s.items[5]!;
    expect(answer.kind === "answer" && answer.text).toBe("The sum is off by one.\n\nFixing `add`.");
    const thought = s.items[1]!;
    expect(thought.kind === "answer" && thought.thought).toBe(true);
    expect(s.items.every((i) => i.kind !== "answer" || !i.streaming)).toBe(true);
  });

  it("numbers items once, so the view's keys stay stable", () => {
    const ns = s.items.map((i) => i.n);
    expect(new Set(ns).size).toBe(ns.length);
    expect(ns).toEqual([...ns].sort((a, b) => a - b));
  });
});

describe("permission cards and questions", () => {
  it("an answered card leaves the open list and shows the answer", () => {
    const s = run(permissions);
    expect(s.open).toEqual(["req-1"]);
    const card = s.items.find((i) => i.kind === "permission")!;
    expect(card.kind === "permission" && card.options.map((o) => o.id)).toEqual(["allow", "always", "deny"]);
    applyLocal(s, { type: "answered", requestId: "req-1", label: "Always allow" });
    expect(s.open).toEqual([]);
    expect(card.kind === "permission" && [card.state, card.answer]).toEqual(["answered", "Always allow"]);
  });

  it("a question still open when the turn ends is gone with it", () => {
    const s = run(question);
    expect(s.open).toEqual(["req-q"]);
    applyEvent(s, env({ type: "turn_end", summary: null, stop_reason: "end_turn" }));
    expect(s.open).toEqual([]);
    const card = s.items.find((i) => i.kind === "question")!;
    expect(card.kind === "question" && card.state).toBe("expired");
  });

  it("the same request id asked again replaces the open card", () => {
    const s = run(permissions);
    applyEvent(s, permissions[2]!);
    expect(s.open).toEqual(["req-1"]);
    const cards = s.items.filter((i) => i.kind === "permission");
    expect(cards.map((c) => c.kind === "permission" && c.state)).toEqual(["withdrawn", "open"]);
  });
});

describe("a withdrawn ask (ACP)", () => {
  const s = run(withdrawn);

  it("closes its card, which says so (no second notice)", () => {
    const card = s.items.find((i) => i.kind === "permission")!;
    expect(card.kind === "permission" && card.state).toBe("withdrawn");
    expect(s.open).toEqual([]);
    expect(s.items.some((i) => i.kind === "notice" && i.notice === "withdrawn")).toBe(false);
  });

  it("streams pieces into one answer, reads the modes and the turn's usage", () => {
    const answer = s.items.find((i) => i.kind === "answer")!;
    expect(answer.kind === "answer" && answer.text).toBe("I wrote the notes.");
    expect(s.modes.map((m) => m.id)).toEqual(["ask", "code"]);
    const end = s.items[s.items.length - 1]!;
    expect(end.kind === "turn-end" && end.usage).toEqual({ input: 120, output: 30, total: 150 });
    expect(s.agentSessionId).toBe("a-1");
  });

  it.each([
    ["with one open card, a notice without its key closes that card", 1, null, ["withdrawn"]],
    ["with two open cards, a notice without its key closes neither", 2, null, ["open", "open"]],
    ["with two open cards, the key in the raw document closes its card", 2, { request_id: "ask-0" }, ["withdrawn", "open"]],
  ])("%s", (_name, count, raw, states) => {
    const t = newChat("s1", "gemini", "acp");
    applyEvent(t, env({ type: "turn_start", prompt: "x" }, "acp"));
    for (let i = 0; i < count; i++) {
      applyEvent(t, env({ type: "question", request_id: `ask-${i}`, text: "?", options: ["a"], questions: null }, "acp"));
    }
    applyEvent(t, env({ type: "notice", kind: "withdrawn", message: "The agent no longer waits for this answer." }, "acp", raw));
    expect(t.items.filter((i) => i.kind === "question").map((c) => c.kind === "question" && c.state)).toEqual(states);
  });
});

describe("limits, cancel and the queue", () => {
  it("a usage limit shows before the turn's end", () => {
    const s = run(limit);
    expect(kinds(s)).toEqual(["user", "answer", "limit", "turn-end"]);
    const end = s.items[3]!;
    expect(end.kind === "turn-end" && end.stopReason).toBe("limit");
  });

  it("a cancelled turn refuses its cards and keeps the driver's queued messages", () => {
    const s = newChat("s1", "claude", "claude-stream");
    const [start, tool, perm, q1, q2, end, turnEnd] = cancelled;
    applyEvent(s, start!);
    applyEvent(s, tool!);
    applyEvent(s, perm!);
    applyLocal(s, { type: "sent", text: "next one", hold: false });
    applyEvent(s, q1!);
    applyLocal(s, { type: "sent", text: "and then", hold: false });
    applyEvent(s, q2!);
    expect(s.queue.map((q) => [q.text, q.state])).toEqual([["next one", "queued"], ["and then", "queued"]]);

    applyLocal(s, { type: "cancel" });
    expect(s.pending).toBe("cancel");
    expect(s.open).toEqual([]);
    const card = s.items.find((i) => i.kind === "permission")!;
    expect(card.kind === "permission" && card.state).toBe("cancelled");

    applyEvent(s, end!);
    applyEvent(s, turnEnd!);
    expect([s.busy, s.pending]).toEqual([false, null]);
    // Claude Code ends a cancelled turn like any other: the chat says who ended it.
    expect(s.items.filter((i) => i.kind === "notice").map((i) => i.kind === "notice" && i.text)).toEqual(["You cancelled this turn."]);
    expect(s.queue.map((q) => q.text)).toEqual(["next one", "and then"]);

    // The driver sends the oldest waiting message first.
    applyEvent(s, env({ type: "turn_start", prompt: "next one" }));
    expect(s.queue.map((q) => q.text)).toEqual(["and then"]);
  });

  it("the end of the session drops what the driver kept and closes open cards", () => {
    const s = run(permissions);
    applyLocal(s, { type: "sent", text: "later", hold: false });
    applyEvent(s, env({ type: "notice", kind: "queued", message: "Sent once Claude finishes the current turn." }));
    applyEvent(s, env({ type: "notice", kind: "error", message: "1 waiting message(s) were not sent: Claude has ended." }));
    applyEvent(s, env({ type: "exit", reason: "exit 0" }));
    expect([s.queue.length, s.open.length, s.ended, s.busy]).toEqual([0, 0, true, false]);
    expect(kinds(s).slice(-2)).toEqual(["notice", "exit"]);
    const step = s.items.find((i) => i.kind === "tools")!;
    expect(step.kind === "tools" && step.steps[0]!.state).toBe("failed");
  });

  it("messages held for a driver that refuses while busy go one by one after each turn", () => {
    const s = newChat("s1", "gemini", "acp");
    applyEvent(s, env({ type: "turn_start", prompt: "first" }, "acp"));
    applyLocal(s, { type: "sent", text: "second", hold: true });
    applyLocal(s, { type: "sent", text: "third", hold: true });
    expect(takeHeld(s)).toBeUndefined();
    applyEvent(s, env({ type: "turn_end", summary: null, stop_reason: "end_turn" }, "acp"));
    expect(takeHeld(s)?.text).toBe("second");
    expect(s.queue.map((q) => q.text)).toEqual(["third"]);
  });

  it("a failed send leaves the queue and shows the sentence", () => {
    const s = newChat("s1", "claude", "claude-stream");
    applyLocal(s, { type: "sent", text: "hi", hold: false });
    applyLocal(s, { type: "send-failed", text: "hi", message: "This session's agent is not running." });
    expect(s.queue).toEqual([]);
    const last = s.items[s.items.length - 1]!;
    expect(last.kind === "error" && last.text).toBe("This session's agent is not running.");
  });
});

describe("client terminals (ACP)", () => {
  it("a step that shows a terminal gets its output as it comes, and its exit", () => {
    const s = newChat("s1", "gemini", "acp");
    applyEvent(s, env({ type: "turn_start", prompt: "build" }, "acp"));
    applyEvent(s, env({ type: "tool_start", id: "c1", name: "execute", title: "make", input: {} }, "acp"));
    applyLocal(s, { type: "terminal", terminalId: "term-1", data: "compiling\n" });
    applyEvent(s, env({ type: "tool_end", id: "c1", name: "execute", ok: true, output: "Terminal term-1" }, "acp"));
    applyLocal(s, { type: "terminal", terminalId: "term-1", data: "built ok\n", exited: true, exitCode: 0 });
    const step = s.items[1]!;
    expect(step.kind === "tools" && step.steps[0]!.terminals).toEqual(["term-1"]);
    expect(s.terminals["term-1"]).toEqual({ output: "compiling\nbuilt ok\n", exited: true, exitCode: 0 });
  });
});

describe("a terminal no step names", () => {
  it("is shown under the step running when its output comes", () => {
    const s = newChat("s1", "gemini", "acp");
    applyEvent(s, env({ type: "turn_start", prompt: "work" }, "acp"));
    applyEvent(s, env({ type: "tool_start", id: "call-1", name: "edit", title: "Edit notes.txt", input: {} }, "acp"));
    applyLocal(s, { type: "terminal", terminalId: "t-9", data: "built ok\n", exited: true, exitCode: 0 });
    applyEvent(s, env({ type: "tool_end", id: "call-1", name: "edit", ok: true, output: "done" }, "acp"));
    const step = s.items[1]!;
    expect(step.kind === "tools" && [step.steps[0]!.terminals, step.steps[0]!.output]).toEqual([["t-9"], "done"]);
  });
});

describe("the brief in front of a first prompt", () => {
  it("is kept apart from what the person wrote, and the queued text still leaves the queue", () => {
    const s = newChat("s1", "gemini", "acp");
    applyLocal(s, { type: "sent", text: "Write the notes", hold: false });
    applyEvent(s, env({ type: "turn_start", prompt: "<cloud-brief>\nYou are a worker.\nKeep it short.\n</cloud-brief>\n\nWrite the notes" }, "acp"));
    const user = s.items[0]!;
    expect(user.kind === "user" && [user.text, user.brief]).toEqual(["Write the notes", "You are a worker.\nKeep it short."]);
    expect(s.queue).toEqual([]);
  });
});

describe("hook events of Claude Code in a terminal", () => {
  it("take the turn's answer from the end's summary when no message came", () => {
    const s = newChat("t1", "claude", "claude-pty");
    applyEvent(s, env({ type: "turn_start", prompt: "hi" }, "claude-pty"));
    applyEvent(s, env({ type: "tool_end", id: "toolu_x", name: "Bash", ok: false, output: "denied" }, "claude-pty"));
    applyEvent(s, env({ type: "turn_end", summary: "Hello.", stop_reason: null }, "claude-pty"));
    expect(kinds(s)).toEqual(["user", "tools", "answer", "turn-end"]);
    const tools = s.items[1]!;
    expect(tools.kind === "tools" && tools.steps[0]!.state).toBe("denied");
  });
});
