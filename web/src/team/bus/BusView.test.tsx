import { afterEach, expect, test, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../../bridge";
import { RecordingBridge } from "../../bridge/recording";
import { busState } from "../../state/bus";
import { BusView } from "./BusView";

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
  setNative(undefined);
});

// The bus's registry is written by the first agent that joins: before that, its read fails with the file missing.
test.each([
  ["no agent has joined yet", "/d/cor-vex-data/agents/registry.json: No such file or directory (os error 2)", null],
  ["the registry cannot be read", "/d/cor-vex-data/agents/registry.json: Permission denied (os error 13)", "Permission denied"],
])("%s: the bus shows a fault only when there is one", async (_what, error, alert) => {
  setNative(new RecordingBridge().on("bus_snapshot", { ok: false, error }));
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <BusView />, root);
  // The read has come back: its failure is in the bus's state.
  await vi.waitFor(() => expect(busState().error).toBe(error));
  expect(root.querySelector("[data-testid=bus-view]")?.textContent).toContain("No agent is on the bus.");
  const shown = root.querySelector("[data-testid=bus-error]");
  if (alert) expect(shown?.textContent).toContain(alert);
  else expect(shown).toBeNull();
});
