import { afterEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { Session } from "../state/sessions";
import type { ConfirmOptions } from "../ui/dialog";
import { askRestart, quitApp, quitQuestion, restartQuestion, workingAgents } from "./menus";

afterEach(() => setNative(undefined));

const session = (id: string, over: Partial<Session> = {}): Session => ({
  id,
  kind: "claude-stream",
  agent: "claude",
  title: `Chat ${id}`,
  cwd: "/w",
  state: "working",
  createdAt: 0,
  ...over,
});

describe("quitting while agents work", () => {
  it("counts the chats here that are in a turn, not those a quit leaves running or that rest", () => {
    const list = [
      session("a"),
      session("b", { kind: "acp", agent: "qwen" }),
      session("c", { state: "idle" }),
      session("d", { host: "build-box" }),
      session("e", { kind: "terminal" }),
      session("f", { detached: true }),
      session("g", { state: "ended" }),
    ];
    expect(workingAgents(list).map((s) => s.id)).toEqual(["a", "b"]);
  });

  it("says how many agents the quit stops, in the singular for one", () => {
    expect(quitQuestion(0, [])).toBeNull();
    expect(quitQuestion(0, [session("a")])!.title).toBe("1 agent is working. Quit and stop it?");
    const two = quitQuestion(0, [session("a"), session("b")])!;
    expect(two.title).toBe("2 agents are working. Quit and stop them?");
    expect(two.body).toEqual(["Their turns end where they are: Chat a, Chat b."]);
    const both = quitQuestion(2, [session("a")])!;
    expect(both.title).toBe("Quit with unsaved files?");
    expect(both.body).toEqual(["2 files have changes that are not saved.", "Quitting now loses them.", "1 agent is working. Quit and stop it?", "Its turn ends where it is: Chat a."]);
  });

  it.each<[number, number, boolean, boolean, number]>([
    // unsaved files, working agents, the person's answer, quit, questions asked
    [0, 0, false, true, 0],
    [0, 2, false, false, 1],
    [0, 1, true, true, 1],
    [1, 1, false, false, 1],
  ])("with %i unsaved and %i working, the answer %s quits: %s", async (files, busy, answer, quit, asked) => {
    const bridge = new RecordingBridge();
    setNative(bridge);
    const questions: ConfirmOptions[] = [];
    const saved: string[] = [];
    const working = Array.from({ length: busy }, (_, i) => session(String(i)));
    const ok = await quitApp(files, async (q) => (questions.push(q), answer), async () => void saved.push("state"), working);
    expect(ok).toBe(quit);
    expect(questions).toHaveLength(asked);
    expect(bridge.callsOf("code_quit")).toHaveLength(quit ? 1 : 0);
    expect(saved).toEqual(quit ? ["state"] : []);
  });

  it("a restart of the app asks too when agents work, and names them", async () => {
    expect(restartQuestion([], [session("a"), session("b")])!.body).toEqual(["2 agents are working; restarting stops them: Chat a, Chat b."]);
    expect(restartQuestion(["x.ts"], [session("a")])!.body).toEqual([
      "1 file has changes that are not saved: x.ts.",
      "Restarting now loses them.",
      "1 agent is working; restarting stops it: Chat a.",
    ]);
    const bridge = new RecordingBridge();
    setNative(bridge);
    expect(await askRestart([], async () => false, async () => {}, [session("a")])).toBe(false);
    expect(bridge.callsOf("restart_app")).toHaveLength(0);
  });
});
