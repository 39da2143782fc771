import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { removeSession, upsertSession } from "../state/sessions";
import { dismissToast, toasts } from "../state/toasts";
import { forgetEdits, othersOf } from "../state/overlaps";
import { env, longTurn, withdrawn } from "./fixtures/streams";
import { forgetMarks, markBeforePrompt, markDenied, marksSettled, startMarks } from "./marks";
import { touchedPaths } from "../state/agentEvents";

let bridge: RecordingBridge;
let stop: () => void;

const review = () => bridge.calls.filter((c) => c.name.startsWith("review_")).map((c) => ({ name: c.name, ...(c.args as object) }));

beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
  stop = startMarks();
  upsertSession({ id: "s1", kind: "claude-stream", agent: "claude", title: "s1", cwd: "/w", state: "working", createdAt: 0 });
});

afterEach(() => {
  stop();
  forgetMarks("s1");
  removeSession("s1");
  setNative(undefined);
});

describe("turn marks", () => {
  it("a refused mark is told to the person once for the session, with the native sentence", async () => {
    bridge.refuse("review_mark", "The review folder cannot be written.");
    for (const e of longTurn) bridge.emit("agent-event", e);
    await marksSettled("s1");
    const told = toasts.items.filter((t) => t.text.includes("The review folder cannot be written."));
    expect(told.map((t) => t.kind)).toEqual(["error"]);
    expect(told[0]!.text).toMatch(/^The review is not recording s1's turns/);
    for (const t of told) dismissToast(t.id);
  });

  it("a driven turn: start, the shell command's start and end, the edited file, end, in event order", async () => {
    for (const e of longTurn) bridge.emit("agent-event", e);
    await marksSettled("s1");
    expect(review()).toEqual([
      { name: "review_mark", id: "s1", cwd: "/w", phase: "start" },
      { name: "review_tool", id: "s1", cwd: "/w", phase: "start", toolId: "toolu_2" },
      { name: "review_tool", id: "s1", cwd: "/w", phase: "end", toolId: "toolu_2" },
      { name: "review_touch", id: "s1", cwd: "/w", paths: ["/w/src/add.ts"] },
      { name: "review_mark", id: "s1", cwd: "/w", phase: "end" },
    ]);
  });

  it("a start marked before the prompt is not marked again when the turn starts", async () => {
    await markBeforePrompt("s1");
    bridge.emit("agent-event", env({ type: "turn_start", prompt: "x" }));
    bridge.emit("agent-event", env({ type: "turn_end", summary: null, stop_reason: "end_turn" }));
    await marksSettled("s1");
    expect(review().map((c) => c.name + ":" + ("phase" in c ? c.phase : ""))).toEqual(["review_mark:start", "review_mark:end"]);
  });

  it("a refused shell command is registered as denied and not ended again", async () => {
    bridge.emit("agent-event", env({ type: "turn_start", prompt: "x" }));
    bridge.emit("agent-event", env({ type: "tool_start", id: "toolu_5", name: "Bash", title: null, input: { command: "rm -rf /" } }));
    markDenied("s1", "toolu_5");
    bridge.emit("agent-event", env({ type: "tool_end", id: "toolu_5", name: "Bash", ok: false, output: "The person denied this." }));
    bridge.emit("agent-event", env({ type: "turn_end", summary: null, stop_reason: "end_turn" }));
    await marksSettled("s1");
    expect(review().filter((c) => c.name === "review_tool").map((c) => "phase" in c && c.phase)).toEqual(["start", "denied"]);
  });

  it("an ACP turn touches the paths its edit step names, on the session's host", async () => {
    upsertSession({ id: "s1", kind: "acp", agent: "gemini", title: "s1", cwd: "/w", host: "box", state: "working", createdAt: 0 });
    for (const e of withdrawn) bridge.emit("agent-event", { ...e, ws_session: "s1" });
    await marksSettled("s1");
    expect(review().find((c) => c.name === "review_touch")).toEqual({
      name: "review_touch",
      id: "s1",
      cwd: "/w",
      host: "box",
      paths: ["notes.md", "/w/notes.md"],
    });
  });

  it("Claude Code in a terminal: marks from its hooks, with the hook's folder when the session has none", async () => {
    removeSession("s1");
    const hook = (event: Parameters<typeof env>[0], body: object) => env(event, "claude-pty", { cwd: "/t", ...body });
    bridge.emit("agent-event", hook({ type: "turn_start", prompt: "hi" }, { hook_event_name: "UserPromptSubmit" }));
    bridge.emit("agent-event", hook({ type: "tool_start", id: "tu1", name: "Bash", title: null, input: { command: "ls" } }, {}));
    bridge.emit("agent-event", hook({ type: "tool_end", id: "tu1", name: "Bash", ok: true, output: null }, {}));
    bridge.emit("agent-event", hook({ type: "tool_end", id: "tu2", name: "Write", ok: true, output: null }, { tool_input: { file_path: "a.txt" } }));
    bridge.emit("agent-event", hook({ type: "turn_end", summary: "ok", stop_reason: null }, {}));
    await marksSettled("s1");
    expect(review()).toEqual([
      { name: "review_mark", id: "s1", cwd: "/t", phase: "start" },
      { name: "review_touch", id: "s1", cwd: "/t", paths: ["a.txt"] },
      { name: "review_mark", id: "s1", cwd: "/t", phase: "end" },
    ]);
  });

  it("a refused mark does not stop the ones after it", async () => {
    bridge.refuse("review_mark", "review store not ready");
    bridge.emit("agent-event", env({ type: "turn_start", prompt: "x" }));
    bridge.emit("agent-event", env({ type: "tool_start", id: "t9", name: "Write", title: null, input: { file_path: "b" } }));
    bridge.emit("agent-event", env({ type: "tool_end", id: "t9", name: "Write", ok: true, output: null }));
    await marksSettled("s1");
    expect(review().map((c) => c.name)).toEqual(["review_mark", "review_touch"]);
  });

  it("a file the agent edited counts as changed lately for another session's overlap question", async () => {
    upsertSession({ id: "s2", kind: "terminal", agent: "claude", title: "s2", cwd: "/w2", worktree: "/w2", projectRoot: "/w", state: "working", createdAt: 0 });
    upsertSession({ id: "s1", kind: "claude-stream", agent: "claude", title: "s1", cwd: "/w", projectRoot: "/w", state: "working", createdAt: 0 });
    for (const e of longTurn) bridge.emit("agent-event", e);
    await marksSettled("s1");
    // The same file in the other worktree of the repository.
    expect(othersOf("s2", [{ file: "/w/.git::/src/add.ts", path: "/w2/src/add.ts" }], Date.now()).map((o) => o.sessionId)).toEqual(["s1"]);
    forgetEdits();
    removeSession("s2");
  });

  it.each([
    ["claude-stream", "Edit", { file_path: "/a" }, null, null, ["/a"]],
    ["claude-stream", "Read", { file_path: "/a" }, null, null, []],
    ["acp", "read", { path: "/a" }, null, null, []],
    ["acp", "edit", {}, "Edited a file", { locations: [{ path: "/b" }] }, ["/b"]],
  ])("%s %s touches %j", (driver, name, input, output, raw, paths) => {
    expect(touchedPaths(driver, name, input, output, raw)).toEqual(paths);
  });
});
