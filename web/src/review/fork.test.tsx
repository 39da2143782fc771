import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { RewindPoint } from "../bridge/commands/rewind";
import { type Session, type SessionStart, removeSession, setSessionControl, upsertSession } from "../state/sessions";
import { render } from "solid-js/web";
import { ConfirmHost } from "../ui/dialog";
import { toasts } from "../state/toasts";
import { forkBefore, setForker } from "../state/fork";
import { forkAt, forkFromMessage, forkable, loadPrompts, promptOfPoint } from "./fork";

const until = async (f: () => boolean) => {
  for (let i = 0; i < 200 && !f(); i++) await new Promise((r) => setTimeout(r, 0));
};
const point = (n: number, at: number): RewindPoint => ({ n, at, tree: "t", commit: "c", head: null });
const stamp = (ms: number) => new Date(ms).toISOString();
const T = Date.parse("2026-12-19T10:00:00Z");

describe("the prompt a point was kept before", () => {
  const points = [point(1, T), point(2, T + 60_000), point(3, T + 120_000)];
  it.each([
    // A chat keeps the point, then sends the prompt.
    ["chat", [T + 40, T + 60_030, T + 120_020], ["p0", "p1", "p2"]],
    // A terminal's hook reports the prompt, then the point is kept.
    ["terminal", [T - 300, T + 59_700, T + 119_900], ["p0", "p1", "p2"]],
    // Two prompts in one turn (one held, sent as the turn ended): the one at the point.
    ["held", [T + 40, T + 59_990, T + 60_010, T + 120_020], ["p0", "p2", "p3"]],
    // A turn whose prompt is not in the transcript (cut off): nothing, not a neighbour's.
    ["missing", [T + 40, T + 120_020], ["p0", undefined, "p1"]],
  ] as const)("%s", (_, stamps, want) => {
    const prompts = stamps.map((t, k) => ({ ts: stamp(t), text: `p${k}` }));
    expect([1, 2, 3].map((n) => promptOfPoint(points, prompts, n)?.text)).toEqual(want);
  });

  it("an unknown point or an unreadable stamp gives none", () => {
    expect(promptOfPoint(points, [{ ts: stamp(T), text: "x" }], 9)).toBeUndefined();
    expect(promptOfPoint(points, [{ ts: "not a time", text: "x" }], 1)).toBeUndefined();
  });
});

const base: Session = { id: "s1", kind: "claude-stream", agent: "claude", title: "Fix", cwd: "/r", state: "idle", createdAt: 1, agentSessionId: "aa-11", options: { model: "opus" } };

describe("whether a conversation can be forked", () => {
  it.each([
    [{}, true],
    [{ agent: "codex" }, false],
    [{ host: "build1" }, false],
    [{ agentSessionId: undefined }, false],
  ])("%o → %s", (patch, ok) => {
    expect(forkable({ ...base, ...patch } as Session).ok).toBe(ok);
  });
});

describe("forking at a prompt", () => {
  let bridge: RecordingBridge;
  let started: SessionStart[];
  beforeEach(() => {
    bridge = new RecordingBridge();
    setNative(bridge);
    started = [];
    setSessionControl({
      restart: async () => {},
      close: async () => {},
      rename: async () => {},
      start: async (r) => {
        started.push(r);
        return { ...base, id: "s2", title: r.title ?? "" };
      },
    });
    upsertSession({ ...base, worktree: "/r/wt", projectRoot: "/r" });
  });
  afterEach(() => {
    removeSession("s1");
    setSessionControl(null);
    setNative(undefined);
  });

  it("cuts the transcript under a new id and resumes it in a new session", async () => {
    bridge.on("rewind_fork_claude", { kept: 4 });
    const r = await forkAt("s1", { ts: "2026-12-19T10:00:00.000Z", text: "second" }, "bb-22");
    expect(bridge.callsOf("rewind_fork_claude")).toEqual([{ cwd: "/r", sid: "aa-11", ts: "2026-12-19T10:00:00.000Z", newSid: "bb-22" }]);
    expect(r).toMatchObject({ kept: 4, session: { id: "s2" } });
    expect(started).toEqual([
      { agent: "claude", driver: "claude-pty", stream: true, cwd: "/r", title: "Fix (fork)", projectRoot: "/r", worktree: "/r/wt", model: "opus", resumeId: "bb-22" },
    ]);
  });

  it("at the first prompt nothing is kept, and the new session starts afresh", async () => {
    bridge.on("rewind_fork_claude", { kept: 0 });
    await forkAt("s1", { ts: "t", text: "first" }, "bb-22");
    expect(started).toHaveLength(1);
    expect(started[0]!.resumeId).toBeUndefined();
  });

  it("a refused fork starts nothing and rejects with the sentence", async () => {
    bridge.refuse("rewind_fork_claude", "That message is not in the session's transcript any more.");
    await expect(forkAt("s1", { ts: "t", text: "x" }, "bb-22")).rejects.toMatchObject({ message: "That message is not in the session's transcript any more." });
    expect(started).toEqual([]);
  });

  it("a new session that does not start is told beside the kept fork", async () => {
    bridge.on("rewind_fork_claude", { kept: 2 });
    setSessionControl({ restart: async () => {}, close: async () => {}, rename: async () => {}, start: async () => Promise.reject("Claude Code is not installed.") });
    expect(await forkAt("s1", { ts: "t", text: "x" }, "bb-22")).toEqual({ kept: 2, error: "Claude Code is not installed." });
  });

  it("the prompts come from the transcript: the person's stamped messages only", async () => {
    bridge.on("transcript", {
      items: [
        { kind: "user", text: "one", ts: "2026-12-19T10:00:00Z", tools: [], from: null },
        { kind: "assistant", text: "ok", ts: "2026-12-19T10:00:01Z", tools: [], from: null },
        { kind: "incoming", text: "hello", ts: "2026-12-19T10:00:02Z", tools: [], from: "other" },
        { kind: "user", text: "no stamp", ts: "", tools: [], from: null },
        { kind: "user", text: "two", ts: "2026-12-19T10:01:00Z", tools: [], from: null },
      ],
      context_tokens: 0,
      model: null,
      truncated: false,
      artifacts: [],
      pending_ask: null,
      turn_open: false,
    });
    expect(await loadPrompts({ ...base })).toEqual([
      { ts: "2026-12-19T10:00:00Z", text: "one" },
      { ts: "2026-12-19T10:01:00Z", text: "two" },
    ]);
    expect(bridge.callsOf("transcript")).toEqual([{ cwd: "/r", id: "aa-11" }]);
    expect(await loadPrompts({ ...base, host: "h" })).toEqual([]);
  });

  // From a chat message: the checkpoints' question first, then the same fork.
  it.each([
    ["declined", "Cancel", 0, null],
    ["accepted", "Fork", 1, "Forked: the new session goes on from 3 messages before that one."],
  ] as const)("from a message, %s", async (_, button, forks, said) => {
    bridge.on("rewind_fork_claude", { kept: 3 });
    const root = document.createElement("div");
    document.body.append(root);
    const dispose = render(() => <ConfirmHost />, root);
    setForker(forkFromMessage);
    try {
      const done = forkBefore("s1", { ts: "2026-12-19T10:00:00.000Z", text: "second try" });
      await until(() => !!document.querySelector("[role=dialog]"));
      expect(document.querySelector("[role=dialog]")!.textContent).toContain("Fork the conversation before this message?");
      expect(document.querySelector("[role=dialog]")!.textContent).toContain("“second try”");
      [...document.querySelectorAll<HTMLButtonElement>("[role=dialog] button")].find((b) => b.textContent === button)!.click();
      await done;
      expect(bridge.callsOf("rewind_fork_claude")).toHaveLength(forks);
      expect(started).toHaveLength(forks);
      expect(toasts.items.some((t) => t.text === said)).toBe(said !== null);
    } finally {
      setForker(null);
      dispose();
      root.remove();
    }
  });
});
