import { afterEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { ConfirmOptions } from "../ui/dialog";
import { askRestart, restartQuestion } from "./menus";

afterEach(() => setNative(undefined));

describe("restarting the app", () => {
  it.each<[string[], boolean, boolean, number]>([
    // unsaved files, the person's answer, restarted, questions asked
    [[], false, true, 0],
    [["a.ts"], false, false, 1],
    [["a.ts", "b.ts"], true, true, 1],
  ])("with unsaved %j and the answer %s restarts: %s", async (paths, answer, restarted, asked) => {
    const bridge = new RecordingBridge();
    setNative(bridge);
    const questions: ConfirmOptions[] = [];
    const saved: string[] = [];
    const ok = await askRestart(paths, async (q) => (questions.push(q), answer), async () => void saved.push("state"));
    expect(ok).toBe(restarted);
    expect(questions).toHaveLength(asked);
    expect(bridge.callsOf("restart_app")).toHaveLength(restarted ? 1 : 0);
    expect(saved).toEqual(restarted ? ["state"] : []);
  });

  it("names the unsaved files, at most five of them", () => {
    expect(restartQuestion([])).toBeNull();
    expect(restartQuestion(["a.ts"])!.body![0]).toBe("1 file has changes that are not saved: a.ts.");
    const many = restartQuestion(["1", "2", "3", "4", "5", "6", "7"])!;
    expect(many.body![0]).toBe("7 files have changes that are not saved: 1, 2, 3, 4, 5 and 2 more.");
    expect(many.danger).toBe(true);
  });

  it("a refused restart is not taken for one", async () => {
    setNative(new RecordingBridge().refuse("restart_app", "The app could not restart."));
    expect(await askRestart([], async () => true)).toBe(false);
  });
});
