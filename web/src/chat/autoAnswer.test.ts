import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { armAutoTake, auto, changeAuto, dueOf, loadAuto, parseDoc, questionKey, remember, takenOf } from "./autoAnswer";

let bridge: RecordingBridge;
let stored = "";

beforeEach(async () => {
  vi.useFakeTimers();
  bridge = new RecordingBridge();
  bridge.on("auto_answer_load", () => stored);
  bridge.on("auto_answer_save", ({ json }: { json: string }) => {
    stored = json;
    return null;
  });
  setNative(bridge);
  await loadAuto();
});

afterEach(() => {
  vi.useRealTimers();
  setNative(undefined);
});

describe("auto-take", () => {
  it("a kind of question is its text and its offered answers, whatever their order", () => {
    expect(questionKey("Which name?", ["a", "b"])).toBe(questionKey("which name? ", ["b", "a"]));
    expect(questionKey("Which name?", ["a", "b"])).not.toBe(questionKey("Which name?", ["a", "c"]));
    expect(questionKey("x".repeat(5000), []).length).toBeLessThanOrEqual(128);
  });

  it("takes the remembered answer after the set minutes, once, and keeps the decision", async () => {
    const key = questionKey("Which name?", ["alpha", "beta"]);
    await remember({ key, question: "Which name?", answer: "beta", label: "beta" });
    await changeAuto((d) => (d.settings.minutes = 2));
    const take = vi.fn(async () => {});
    expect(armAutoTake("s1", "req-1", key, () => true, take, Date.now())).toBe(true);
    expect(dueOf("s1", "req-1")).toBeDefined();
    vi.advanceTimersByTime(119_000);
    expect(take).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1_000);
    expect(take).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(parseDoc(stored).taken).toHaveLength(1));
    const saved = parseDoc(stored);
    expect(saved.taken[0]).toMatchObject({ key, conv: "s1", answers: [{ question: "Which name?", answer: "beta" }] });
    expect(saved.rules.map((r) => r.answer)).toEqual(["beta"]);
    expect(dueOf("s1", "req-1")).toBeUndefined();
  });

  it.each([
    ["the person answered first", true, () => false],
    ["auto-take is off", false, () => true],
  ])("takes nothing when %s", async (_n, on, stillOpen) => {
    const key = questionKey("Go on?", ["yes"]);
    await remember({ key, question: "Go on?", answer: "yes", label: "yes" });
    await changeAuto((d) => (d.settings.on = on));
    const take = vi.fn(async () => {});
    armAutoTake("s2", `r-${String(on)}`, key, stillOpen, take);
    vi.advanceTimersByTime(1440 * 60_000);
    expect(take).not.toHaveBeenCalled();
    await changeAuto((d) => (d.settings.on = true));
  });

  it("a refused save keeps the sentence and rejects", async () => {
    bridge.refuse("auto_answer_save", "At most 50 taken decisions.");
    await expect(changeAuto(() => {})).rejects.toThrow("At most 50 taken decisions.");
    expect(auto.error).toBe("At most 50 taken decisions.");
  });

  it("a decision keeps to the store's limits", () => {
    const t = takenOf({ key: "k", question: "q".repeat(3000), answer: "a", label: "l".repeat(3000) }, "s".repeat(300), new Date(0), 1);
    expect([t.name!.length, t.conv!.length, t.answers[0]!.question.length, t.answers[0]!.answer.length]).toEqual([200, 128, 2000, 2000]);
  });
});
