import { expect, it } from "vitest";
import { RecordingBridge } from "../bridge/recording";
import { toasts } from "../state/toasts";
import { forgetMemory, readDocFile, readFacts } from "./reads";
import { withFreshBridge } from "../state/testing";

let bridge: RecordingBridge;
withFreshBridge((b) => (bridge = b));

it("facts are asked with the search typed and on the host the project is on", async () => {
  await readFacts({ cwd: "/p" }, "", false);
  await readFacts({ cwd: "/srv/p", host: "lab" }, "login", true);
  expect(bridge.callsOf("project_knowledge")).toEqual([
    { cwd: "/p", force: false },
    { cwd: "/srv/p", host: "lab", query: "login", force: true },
  ]);
});

it("a doc's file that cannot be read settles as its sentence", async () => {
  bridge.refuse("doc_file", "The file is outside the project.");
  expect(await readDocFile({ cwd: "/p" }, "../x")).toEqual({ failed: "The file is outside the project." });
});

it("forgetting a memory says the companion's words, or the refusal, as a toast", async () => {
  bridge.on("queen_memory_forget", "");
  expect(await forgetMemory("gotcha", "k1")).toBe(true);
  bridge.refuse("queen_memory_forget", "Corvex is not running.");
  expect(await forgetMemory("gotcha", "k1")).toBe(false);
  expect(toasts.items.map((t) => [t.kind, t.text])).toEqual([
    ["done", "Forgotten."],
    ["error", "Corvex is not running."],
  ]);
});
