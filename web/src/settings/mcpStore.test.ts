import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { testServer } from "./mcpStore";

const asked = vi.hoisted(() => ({ bodies: [] as string[][], answer: true }));
vi.mock("../ui/dialog", () => ({
  confirm: (o: { body: string[] }) => {
    asked.bodies.push(o.body);
    return Promise.resolve(asked.answer);
  },
}));

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
  asked.bodies = [];
  asked.answer = true;
});
afterEach(() => setNative(undefined));

const where = { agent: "claude", scope: "project", name: "files", cwd: "/p" };
const confirmDoc = { confirm: { name: "files", from: "project", file: "/p/.mcp.json", transport: "stdio", program: "npx", args: ["files-server"], env: ["TOKEN"], headers: [], hash: "h1" } };
const outcome = { ok: true, tools: ["read"] };

function server() {
  // The server runs only with the approval of what it runs.
  bridge.on("plugins_mcp_test", (a: { approve?: string }) => (a.approve === "h1" ? outcome : confirmDoc));
}

it("a server from a project file is tested once the person approves what it runs", async () => {
  server();
  expect(await testServer(where)).toEqual({ outcome });
  expect(asked.bodies).toEqual([["From the project file /p/.mcp.json", "Runs: npx files-server", "Variables: TOKEN"]]);
  expect(bridge.callsOf("plugins_mcp_test")).toEqual([where, { ...where, approve: "h1" }]);
});

it("declined, nothing is run and it says so", async () => {
  server();
  asked.answer = false;
  expect(await testServer(where)).toEqual({ said: "Not tested: nothing was run." });
  expect(bridge.callsOf("plugins_mcp_test")).toEqual([where]);
});

it("a refused test is its sentence", async () => {
  bridge.refuse("plugins_mcp_test", "npx is not installed.");
  expect(await testServer(where)).toEqual({ said: "npx is not installed." });
});
