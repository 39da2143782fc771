// The page's stores after a load the native side refused: the file could not
// be read, so nothing may be saved over it, and the person is told why. Each
// case loads its module afresh, so no earlier load is remembered.
import { afterEach, describe, expect, it, vi } from "vitest";
import { RecordingBridge } from "../bridge/recording";

interface Page {
  load(): Promise<unknown>;
  // The person's or the page's own change that would save the store.
  change(): Promise<unknown>;
}

interface StoreCase {
  what: string;
  load: string;
  save: string;
  page: () => Promise<Page>;
}

const UNREAD = "keys.json could not be read (it is not a regular file), so it was left as it is; nothing is saved over it until it can be read.";

const settle = () => new Promise((r) => setTimeout(r, 0));

const cases: StoreCase[] = [
  {
    what: "the record of sessions' ends",
    load: "lifecycle_load",
    save: "lifecycle_save",
    page: async () => {
      const m = await import("../git/lifecycle");
      return {
        load: m.loadLifecycle,
        change: async () => {
          vi.useFakeTimers();
          m.setRules({ keepBranch: false });
          vi.advanceTimersByTime(1000);
          vi.useRealTimers();
        },
      };
    },
  },
  {
    what: "the usage history",
    load: "logbook_state_load",
    save: "logbook_state_save",
    page: async () => {
      const m = await import("../usage/recorder");
      const reading = () => m.takeReading(null, [{ key: "s1", total: 40 }]);
      return { load: reading, change: reading };
    },
  },
  {
    what: "the keyboard shortcuts",
    load: "keys_file_load",
    save: "keys_file_save",
    page: async () => {
      const m = await import("../shell/keys");
      return { load: m.loadKeys, change: () => m.saveKeys({ "palette.open": "Ctrl+P" }).catch(() => null) };
    },
  },
  {
    what: "the auto-answer rules",
    load: "auto_answer_load",
    save: "auto_answer_save",
    page: async () => {
      const m = await import("../chat/autoAnswer");
      return { load: m.loadAuto, change: () => m.changeAuto((d) => void (d.settings.on = false)).catch(() => null) };
    },
  },
  {
    what: "the Orchestrator's log",
    load: "orchestrator_load",
    save: "orchestrator_save",
    page: async () => {
      const m = await import("../orchestrator/store");
      return { load: m.loadOrchestrator, change: m.keepNow };
    },
  },
  {
    what: "the Orchestrator's schedule",
    load: "schedule_load",
    save: "schedule_save",
    page: async () => {
      const m = await import("../orchestrator/budget");
      return { load: m.loadSchedule, change: () => m.saveSchedule().catch(() => null) };
    },
  },
];

afterEach(() => vi.useRealTimers());

async function fresh(c: StoreCase, script: (bridge: RecordingBridge) => void) {
  vi.resetModules();
  const { setNative } = await import("../bridge");
  const { toasts } = await import("./toasts");
  const bridge = new RecordingBridge();
  script(bridge);
  setNative(bridge);
  return { bridge, toasts, page: await c.page() };
}

describe("a store the native side could not read", () => {
  it.each(cases)("is never saved over: $what", async (c) => {
    const { bridge, page } = await fresh(c, (b) => b.refuse(c.load, UNREAD));
    await page.load();
    await page.change();
    await settle();
    expect(bridge.callsOf(c.load).length).toBeGreaterThan(0);
    expect(bridge.callsOf(c.save)).toEqual([]);
  });
});

// A file set aside is said once; the second asking finds none, and what the
// page keeps from then on is saved.
describe("a store set aside at the first asking", () => {
  const aside = "The store could not be used (it is not UTF-8 text), so it was set aside as x.json.damaged.";
  const firstRefuses = (c: StoreCase, after: unknown) => (b: RecordingBridge) => {
    let asked = 0;
    b.on(c.load, () => {
      asked += 1;
      if (asked === 1) throw aside;
      return after;
    });
  };

  const byLoad = (load: string) => cases.find((c) => c.load === load)!;

  it("the usage history says so and keeps the reading", async () => {
    const c = byLoad("logbook_state_load");
    const { bridge, toasts, page } = await fresh(c, firstRefuses(c, {}));
    await page.change();
    expect(toasts.items.map((t) => t.text)).toEqual([`The usage history was not kept: ${aside}`]);
    expect(bridge.callsOf("logbook_state_save")).toHaveLength(1);
  });

  it("the auto-answer rules say so where they are changed, and save the change", async () => {
    const c = byLoad("auto_answer_load");
    const { bridge, page } = await fresh(c, firstRefuses(c, ""));
    await page.load();
    const { auto } = await import("../chat/autoAnswer");
    expect(auto.error).toBe(aside);
    await page.change();
    expect(bridge.callsOf("auto_answer_save")).toHaveLength(1);
  });
});
