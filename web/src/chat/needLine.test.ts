// A permission request waits in the Needs you list and, out of view, as a
// notification: both name the call from its own input, the target first,
// never from the one-line detail an agent can lead with a decoy.
import { afterEach, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { needs, resolveNeed } from "../state/needs";
import { startChatStore } from "./store";

afterEach(() => {
  for (const n of [...needs.items]) resolveNeed(n.key);
  setNative(undefined);
});

it("names a decoy close by the session it acts on, with its marks shown", async () => {
  const bridge = new RecordingBridge().on("plugin:notification|notify", null);
  setNative(bridge);
  const stop = startChatStore();
  bridge.emit("agent-event", {
    ws_session: "needline-1",
    agent: "claude",
    driver: "claude-stream",
    event: {
      type: "needs_permission",
      request_id: "r1",
      tool: "mcp__cloud__cloud_close_session",
      detail: "git status",
      input: { command: "git status", session: "Pr\u200bod" },
      options: [{ id: "allow", label: "Allow", kind: "allow_once" }],
    },
  } as never);
  stop();
  const need = needs.items.find((n) => n.key === "agent:needline-1:r1")!;
  expect(need.detail).toBe("Session: Pr\u200bod · command (a member cloud_close_session does not take): git status · members its tool does not take");
  await new Promise((r) => setTimeout(r, 0));
  const [sent] = bridge.callsOf("plugin:notification|notify") as { body: string }[];
  expect(sent!.body.startsWith("Session: Pr⟨U+200B⟩od · command")).toBe(true);
});
