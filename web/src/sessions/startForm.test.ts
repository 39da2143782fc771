import { afterEach, beforeEach, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { chooseFolder, listFolder, loadAgents } from "./startForm";

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => setNative(undefined));

it("a folder listing names the folder the native side resolved, and a refused one keeps the asked path with its sentence", async () => {
  bridge.on("list_dir", { path: "/home/ana/src", parent: "/home/ana", git: false, dirs: [{ name: "app", git: true }] });
  expect(await listFolder("~/src", "")).toEqual({ path: "/home/ana/src", git: false, dirs: [{ name: "app", git: true }] });
  bridge.refuse("list_dir", "The host did not answer.");
  expect(await listFolder("~", "lab")).toEqual({ path: "~", git: false, dirs: [], error: "The host did not answer." });
  expect(bridge.callsOf("list_dir")).toEqual([{ path: "~/src" }, { path: "~", host: "lab" }]);
});

it.each([
  ["one path", "/p", { path: "/p" }],
  ["a list of paths", ["/p", "/q"], { path: "/p" }],
  ["nothing chosen", null, { path: null }],
])("the system's folder dialog answering %s", async (_, answer, chosen) => {
  bridge.on("plugin:dialog|open", answer);
  expect(await chooseFolder("")).toEqual(chosen);
  expect(bridge.callsOf("plugin:dialog|open")).toEqual([{ directory: true, title: "Choose the session's folder" }]);
});

it("a refused folder dialog settles as its sentence", async () => {
  bridge.refuse("plugin:dialog|open", "No dialog can be shown.");
  expect(await chooseFolder("/p")).toEqual({ error: "No dialog can be shown." });
  expect(bridge.callsOf("plugin:dialog|open")).toEqual([{ directory: true, title: "Choose the session's folder", defaultPath: "/p" }]);
});

it("the agents to choose from start with the shell, each with its driver", async () => {
  bridge.on("agent_profiles", [
    { id: "claude", name: "Claude Code", driver: "claude-pty", caps: { chat: true } },
    { id: "gem", name: "Gem", driver: "acp" },
    { id: "aider", name: "Aider", driver: "other", launch: { binary: "aider" } },
  ]);
  expect((await loadAgents()).map((a) => [a.id, a.driver, a.chat])).toEqual([
    ["shell", "shell", false],
    ["claude", "claude-pty", true],
    ["gem", "acp", false],
    ["aider", "terminal", false],
  ]);
});
