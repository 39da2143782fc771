import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { RewindPoint } from "../bridge/commands/rewind";
import { type Session, type SessionStart, removeSession, setSessionControl, upsertSession } from "../state/sessions";
import { forkAt, forkable, loadPrompts, promptOfPoint } from "./fork";

const point = (n: number, at: number): RewindPoint => ({ n, at, tree: "t", commit: "c", head: null });
const stamp = (ms: number) => new Date(ms).toISOString();
const T = Date.parse("2026-12-19T10:00:00Z");

describe("the prompt a point was kept before", () => {
  const points = [point(1, T + 500), point(2, T + 60_000), point(3, T + 120_000)];
  const prompts = [
    { ts: stamp(T), text: "first" }, // stamped just before point 1
    { ts: stamp(T + 60_400), text: "second" }, // a little after point 2: no prompt before it
    { ts: stamp(T + 119_000), text: "third" },
    { ts: stamp(T + 119_800), text: "third, sent again" }, // the later of two before point 3
  ];
  it.each([
    [1, "first"],
    [2, "second"],
    [3, "third, sent again"],
  ])("point %i belongs to %s", (n, text) => {
    expect(promptOfPoint(points, prompts, n)?.text).toBe(text);
  });

  it("a point without a prompt of its own, or unknown, has none", () => {
    // Only the previous turn's prompt is near point 2: it is not taken for it.
    const few = [{ ts: stamp(T), text: "first" }];
    expect(promptOfPoint(points, few, 2)).toBeUndefined();
    // Two quick turns: each point keeps the prompt stamped just before it.
    const quick = [point(1, T + 10), point(2, T + 20)];
    const stamps = [{ ts: stamp(T + 5), text: "a" }, { ts: stamp(T + 15), text: "b" }];
    expect([1, 2].map((n) => promptOfPoint(quick, stamps, n)?.text)).toEqual(["a", "b"]);
    expect(promptOfPoint(points, prompts, 9)).toBeUndefined();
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
});
