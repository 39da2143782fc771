import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { toasts } from "../state/toasts";
import { autoKey, autoProjects, loadRecords, pollInBackground, recordsKey, showing } from "./autoPoll";

const answer = (merged: number[]) => ({
  ok: true,
  forge: "github",
  repo: "o/r",
  mrs: [],
  merged: merged.map((n) => ({ number: n, ref: `#${n}`, title: `change ${n}` })),
  refused: [],
  size_refused: [],
  updated: [],
  update_conflicts: [],
  update_failed: [],
});

beforeEach(() => localStorage.clear());
afterEach(() => setNative(undefined));

describe("the projects in automatic mode", () => {
  it("are the switches that are on, with their host", () => {
    localStorage.setItem(autoKey("/src/a"), "1");
    localStorage.setItem(autoKey("/src/b:c", "box"), "1");
    localStorage.setItem(autoKey("/src/off"), "0");
    localStorage.setItem("corvex.poll.records::/src/a", "[]");
    expect(autoProjects().sort((x, y) => x.cwd.localeCompare(y.cwd))).toEqual([{ cwd: "/src/a" }, { cwd: "/src/b:c", host: "box" }]);
  });
});

describe("polling in the background", () => {
  it("polls each project in automatic mode with auto, keeps what it did and tells it", async () => {
    localStorage.setItem(autoKey("/src/a"), "1");
    localStorage.setItem(autoKey("/src/b", "box"), "1");
    localStorage.setItem(autoKey("/src/off"), "0");
    localStorage.setItem(recordsKey("/src/a"), JSON.stringify([{ at: 1, kind: "merged", text: "Merged #1 old." }]));
    const bridge = new RecordingBridge().on("pipelines_poll", (a: { cwd: string }) => answer(a.cwd === "/src/a" ? [7] : []));
    setNative(bridge);
    await pollInBackground();
    expect(bridge.callsOf("pipelines_poll")).toEqual(expect.arrayContaining([{ cwd: "/src/a", auto: true }, { cwd: "/src/b", host: "box", auto: true }]));
    expect(bridge.callsOf("pipelines_poll")).toHaveLength(2);
    expect(loadRecords(recordsKey("/src/a")).map((r) => r.text)).toEqual(["Merged #7 change 7.", "Merged #1 old."]);
    expect(loadRecords(recordsKey("/src/b", "box"))).toEqual([]);
    expect(toasts.items.at(-1)?.text).toBe("a: Merged #7 change 7.");
  });

  it("leaves a project to its shown tab, and polls it again once the tab is gone", async () => {
    localStorage.setItem(autoKey("/src/a"), "1");
    const bridge = new RecordingBridge().on("pipelines_poll", answer([]));
    setNative(bridge);
    const first = showing({ cwd: "/src/a" });
    const second = showing({ cwd: "/src/a" });
    await pollInBackground();
    first();
    await pollInBackground();
    expect(bridge.callsOf("pipelines_poll")).toEqual([]);
    second();
    await pollInBackground();
    expect(bridge.callsOf("pipelines_poll")).toEqual([{ cwd: "/src/a", auto: true }]);
  });

  it("tells a refused poll as its sentence", async () => {
    localStorage.setItem(autoKey("/src/a", "box"), "1");
    setNative(new RecordingBridge().refuse("pipelines_poll", "The host box cannot be reached."));
    await pollInBackground();
    const last = toasts.items.at(-1);
    expect(last?.kind).toBe("error");
    expect(last?.text).toBe("The pull requests of a on box were not polled: The host box cannot be reached.");
  });
});
