// The Details panels follow the turns: after each turn the transcript has
// grown, so the touched files and the long tool results are read again.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { newChat } from "../state/conversation";
import { changeSession } from "../state/agentEvents";
import type { ItemContext } from "./itemContext";
import { ToolResults, TouchedFiles } from "./SessionPanels";

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => {
  setNative(undefined);
  document.body.innerHTML = "";
});

// Waits on what the panels show.
const until = (check: () => boolean) =>
  vi.waitFor(() => {
    if (!check()) throw new Error("not shown yet");
  });

it("shows a file the second turn wrote and a result it gave, without reopening", async () => {
  const id = "s-panels";
  let turn = 1;
  const files = () => (turn === 1 ? ["/w/a.ts"] : ["/w/a.ts", "/w/b.ts"]).map((path) => ({ path, ts: "" }));
  bridge.on("touched_files", () => [["s", files()]]);
  bridge.on("review_turns", null);
  bridge.on("session_tool_results", () =>
    Array.from({ length: turn }, (_, n) => ({ id: `t${n}`, tool: "Bash", arg: `step ${n + 1}`, summary: "", size: 5000, ts: "", archive: null, error: false })),
  );
  const ctx: ItemContext = { chat: newChat(id), cwd: () => "/w", host: () => undefined };
  const root = document.createElement("div");
  document.body.append(root);
  const sid = "7f0c2b1e-1111-4222-8333-944445555666";
  const dispose = render(
    () => (
      <>
        <TouchedFiles sessionId={id} ctx={ctx} agentSessionId={sid} />
        <ToolResults sessionId={id} ctx={ctx} agentSessionId={sid} />
      </>
    ),
    root,
  );
  const text = () => root.textContent ?? "";
  await until(() => text().includes("a.ts") && text().includes("step 1"));

  turn = 2;
  changeSession(id, (s) => void (s.turnsEnded += 1));
  await until(() => text().includes("b.ts") && text().includes("step 2"));
  expect(bridge.callsOf("touched_files")).toHaveLength(2);
  expect(bridge.callsOf("session_tool_results")).toHaveLength(2);
  dispose();
});
