import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNative } from "../bridge/native";
import { RecordingBridge } from "../bridge/recording";
import { companionState, lookForCompanion, startCompanionWatch, whileCompanion } from "./companion";
import { startUsage } from "../usage";
import { removeSession, upsertSession } from "./sessions";

let bridge: RecordingBridge;
let installed: "missing" | "ok" | "unknown";
const stops: (() => void)[] = [];

beforeEach(async () => {
  vi.useFakeTimers();
  bridge = new RecordingBridge();
  installed = "missing";
  bridge.on("corvex_local_status", () => ({ state: installed, version: null, need: "3.12.15", pin: "3.12.17", reason: null, path: null }));
  setNative(bridge);
  await lookForCompanion();
});
afterEach(() => {
  for (const stop of stops.splice(0)) stop();
  removeSession("s1");
  setNative(undefined);
  vi.useRealTimers();
});

describe("reads that need the companion", () => {
  it("are not made on the timer while it is missing, and start again once a look finds it", async () => {
    const read = vi.fn();
    stops.push(whileCompanion(read, 30_000));
    await vi.advanceTimersByTimeAsync(14 * 60_000);
    expect(read).not.toHaveBeenCalled();

    installed = "ok";
    await lookForCompanion();
    expect(companionState()).toBe("present");
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(read).toHaveBeenCalledTimes(3);
  });

  it("run on the timer while it is there or not yet known", async () => {
    installed = "unknown";
    await lookForCompanion();
    const read = vi.fn(() => Promise.reject(new Error("no answer")));
    stops.push(whileCompanion(read, 30_000));
    await vi.advanceTimersByTimeAsync(90_000);
    expect(read).toHaveBeenCalledTimes(4);
  });

  it("a session that starts makes the app look again, and only then", async () => {
    stops.push(startCompanionWatch());
    const looks = () => bridge.callsOf("corvex_local_status").length;
    const before = looks();
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(looks()).toBe(before);

    installed = "ok";
    upsertSession({ id: "s1", kind: "terminal", agent: "shell", title: "shell", cwd: "/tmp", state: "idle", createdAt: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(looks()).toBe(before + 1);
    expect(companionState()).toBe("present");
  });

  it("looks asked for together make one call", async () => {
    const before = bridge.callsOf("corvex_local_status").length;
    await Promise.all([lookForCompanion(), lookForCompanion(), lookForCompanion()]);
    expect(bridge.callsOf("corvex_local_status").length).toBe(before + 1);
  });

  it("the usage readings on the timer leave out the companion's usage while it is missing, and keep the token account", async () => {
    upsertSession({ id: "s1", kind: "claude-stream", agent: "claude", title: "chat", cwd: "/tmp", state: "idle", createdAt: 1 });
    bridge.on("token_account", () => ({ sessions: [{ key: "s1", total: 40 }] }));
    startUsage();
    // The first reading a minute in, then one every quarter of an hour.
    await vi.advanceTimersByTimeAsync(31 * 60_000);
    expect(bridge.callsOf("cloud_usage")).toEqual([]);
    expect(bridge.callsOf("token_account")).toHaveLength(3);

    installed = "ok";
    await lookForCompanion();
    await vi.advanceTimersByTimeAsync(15 * 60_000);
    expect(bridge.callsOf("cloud_usage")).toHaveLength(1);
    expect(bridge.callsOf("token_account")).toHaveLength(4);
  });
});
