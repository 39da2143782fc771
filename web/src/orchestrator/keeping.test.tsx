// The Orchestrator's two files after a load the page could not use: nothing
// is written over them until the person chooses, the view says why, and a
// save that fails shows its sentence.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { defaultBudget, loadSchedule, saveSchedule, setBudget } from "./budget";
import { Keeping } from "./OrchestratorView";
import { loadOrchestrator, logTool, orch, resetOrchestrator, setRules } from "./store";

let bridge: RecordingBridge;
let root: HTMLDivElement;
let dispose: () => void;

beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
  root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <Keeping />, root);
});

afterEach(async () => {
  // Leaves both stores loaded and kept as usual for the next case.
  bridge.on("orchestrator_load", "").on("schedule_load", "");
  await loadOrchestrator();
  await loadSchedule();
  dispose();
  root.remove();
  resetOrchestrator();
  setBudget("budget", defaultBudget());
  setBudget("triggers", []);
  setNative(undefined);
});

const settled = () => new Promise((r) => setTimeout(r, 0));
const shown = () => Array.from(root.querySelectorAll("[role=alert]"), (p) => p.textContent ?? "");
const button = (store: string, label: string, line = "keeping") =>
  Array.from(root.querySelectorAll<HTMLButtonElement>(`[data-testid=orch-${line}-${store}] button`)).find((b) => b.textContent === label)!;

interface Store {
  id: "log" | "schedule";
  load: "orchestrator_load" | "schedule_load";
  save: "orchestrator_save" | "schedule_save";
  loadNow: () => Promise<void>;
  // Something the page does that saves the file.
  change: () => Promise<void>;
}

const stores: Store[] = [
  {
    id: "log",
    load: "orchestrator_load",
    save: "orchestrator_save",
    loadNow: loadOrchestrator,
    change: async () => {
      logTool({ at: 1, tool: "cloud_sessions", by: "q1", summary: "", ok: true });
      // A rule saves at once (the log waits a moment).
      setRules({ askFirst: true });
      await settled();
      await settled();
    },
  },
  {
    id: "schedule",
    load: "schedule_load",
    save: "schedule_save",
    loadNow: loadSchedule,
    change: async () => {
      setBudget("budget", "total", 3);
      await saveSchedule().catch(() => {});
    },
  },
];

const unusable: { what: string; answer: (b: RecordingBridge, load: string) => void; says: RegExp }[] = [
  { what: "a refused load", answer: (b, load) => b.refuse(load, "The data folder is gone."), says: /could not be loaded: The data folder is gone\./ },
  { what: "a text that does not parse", answer: (b, load) => b.on(load, '{"v":1,"events":['), says: /could not be read here/ },
  { what: "a text that is no object", answer: (b, load) => b.on(load, "[1,2]"), says: /could not be read here/ },
];

describe.each(stores)("$id", (s) => {
  test.each(unusable)("after $what nothing is saved until the person chooses, and the view says so", async (c) => {
    c.answer(bridge, s.load);
    await s.loadNow();
    await s.change();
    await s.change();
    expect(bridge.callsOf(s.save)).toEqual([]);
    expect(shown()).toHaveLength(1);
    expect(shown()[0]).toMatch(c.says);
    expect(shown()[0]).toContain("Nothing is saved over it until you load it again or start afresh.");

    // Starting afresh is the person's choice: what the page has now is saved.
    button(s.id, "Start afresh").click();
    await settled();
    expect(bridge.callsOf(s.save)).toHaveLength(1);
    expect(shown()).toEqual([]);
    await s.change();
    expect(bridge.callsOf(s.save)).toHaveLength(2);
  });

  test("loading again after the file was mended takes its text and saves as usual", async () => {
    bridge.refuse(s.load, "The data folder is gone.");
    await s.loadNow();
    const good = s.id === "log" ? '{"v":1,"events":[],"outbox":[],"receipts":{},"rules":{"askFirst":true}}' : '{"v":1,"triggers":[],"budget":{"total":5}}';
    bridge.on(s.load, good);
    button(s.id, "Load again").click();
    await settled();
    expect(shown()).toEqual([]);
    expect(bridge.callsOf(s.save)).toEqual([]);
    if (s.id === "log") expect(orch.rules.askFirst).toBe(true);
    await s.change();
    expect(bridge.callsOf(s.save)).toHaveLength(1);
  });

  test("a save that fails shows its sentence, and the next one that goes through clears it", async () => {
    bridge.on(s.load, "");
    await s.loadNow();
    const refusal = `${s.id === "log" ? "orchestrator.json" : "schedule.json"} was not replaced: it could not be read when it was loaded.`;
    bridge.refuse(s.save, refusal);
    await s.change();
    expect(bridge.callsOf(s.save).length).toBeGreaterThan(0);
    expect(shown()).toEqual([`${s.id === "log" ? "orchestrator.json was not saved" : "The schedule was not saved"}: ${refusal} Load again Save again`]);
    // Saving again once the cause is gone clears the line.
    bridge.on(s.save, null);
    const before = bridge.callsOf(s.save).length;
    button(s.id, "Save again", "save").click();
    await settled();
    expect(bridge.callsOf(s.save)).toHaveLength(before + 1);
    expect(shown()).toEqual([]);
  });
});
