import { afterEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import type { Preflight } from "../bridge/commands/moves";
import { RecordingBridge } from "../bridge/recording";
import { patchSession, removeSession, sessions, setSessionControl, upsertSession, type Session } from "../state/sessions";
import { groupOf, homeFor, hostPathFor, moveBack, moveGroup, planBack, planGroup, transcriptsOf, txLine, type TxPlan } from "./sessionMove";

const session = (id: string, more: Partial<Session> = {}): Session => ({ id, kind: "terminal", agent: "shell", title: id, cwd: "/w/app", state: "idle", createdAt: 0, ...more });

function preflight(over: Partial<Preflight> = {}): Preflight {
  return { home: "/home/ana", rcwd: "/home/ana/src/app", top: "/w/app", repo: true, branch: "main", behind: false, changed: [], changed_total: 0, stays: [], secrets: [], same: false, transcripts: [], blocked: null, ...over };
}

// The sessions' control as the sessions view gives it, writing down each step.
function control(fail: { relocate?: string } = {}) {
  const steps: string[] = [];
  setSessionControl({
    restart: async () => {},
    close: async () => {},
    rename: async () => {},
    halt: async (id) => {
      steps.push(`halt ${id}`);
      patchSession(id, { detached: true });
    },
    relocate: async (id, to) => {
      steps.push(`relocate ${id} ${to.host ?? "here"}:${to.cwd}${to.homeCwd ? ` from ${to.homeCwd}` : ""}${to.projectRoot ? ` in ${to.projectRoot}` : ""}${to.start === false ? " (not started)" : ""}`);
      if (fail.relocate) throw fail.relocate;
      patchSession(id, { host: to.host, cwd: to.cwd, homeCwd: to.homeCwd, detached: false });
    },
  });
  return steps;
}

afterEach(() => {
  for (const s of [...sessions.list]) removeSession(s.id);
  setSessionControl(null);
  setNative(undefined);
});

describe("which sessions go and where", () => {
  it.each([
    ["/w/app", "/w/app", "~/src/app", "~/src/app"],
    ["/w/app/web/ui", "/w/app", "~/src/app", "~/src/app/web/ui"],
    ["/w/app/web", "/w/app/", "~/src/app/", "~/src/app/web"],
    ["/home/ana/src/app/x", "/home/ana/src/app", "/w/app", "/w/app/x"],
  ])("%s under %s lands at %s → %s", (cwd, top, rcwd, want) => expect(hostPathFor(cwd, top, rcwd)).toBe(want));

  it("a group is the sessions here under the top; only Claude Code's carry a conversation", () => {
    const list = [
      session("c1", { agent: "claude", cwd: "/w/app/web", agentSessionId: "0d1e-aa" }),
      session("t1"),
      session("c2", { agent: "claude", cwd: "/w/app" }), // no id yet: nothing to carry
      session("h1", { host: "box", cwd: "/w/app" }),
      session("o1", { cwd: "/w/app", orchestrator: true }),
      session("x1", { cwd: "/w/application" }),
    ];
    const group = groupOf(list, "/w/app", "~/src/app");
    expect(group.map((g) => [g.session.id, g.rcwd])).toEqual([
      ["c1", "~/src/app/web"],
      ["t1", "~/src/app"],
      ["c2", "~/src/app"],
    ]);
    expect(transcriptsOf(group)).toEqual([{ cwd: "/w/app/web", rcwd: "~/src/app/web", claude_id: "0d1e-aa" }]);
  });

  it.each<[TxPlan | null, string]>([
    [null, "No conversation to carry."],
    [{ plan: "none" }, "It has no conversation file yet."],
    [{ plan: "equal" }, "The host already holds its conversation."],
    [{ plan: "new", bytes: 2048 }, "Its conversation goes over (2.0 KB)."],
    [{ plan: "append", from: 100, bytes: 50 }, "The host's copy of its conversation gains 50 bytes."],
    [{ plan: "conflict", there: 100, here: 80 }, "Its conversation on the host has lines of its own (100 bytes there, 80 bytes here)."],
  ])("the plan %j reads %s", (plan, line) => expect(txLine(plan, "the host")).toBe(line));

  it("a host session goes back where it came from, else to the followed checkout its folder is in", () => {
    const targets = [{ alias: "box", root: "/w/app", remote_root: "/home/ana/src/app" }];
    expect(homeFor(session("a", { host: "box", cwd: "/home/ana/src/app/web", homeCwd: "/elsewhere" }), targets)).toBe("/elsewhere");
    expect(homeFor(session("b", { host: "box", cwd: "/home/ana/src/app/web" }), targets)).toBe("/w/app/web");
    expect(homeFor(session("c", { host: "other", cwd: "/home/ana/src/app" }), targets)).toBeNull();
  });
});

describe("moving a group to a host", () => {
  it("stops its sessions, moves work and conversations, then starts them in the host folder", async () => {
    upsertSession(session("c1", { agent: "claude", cwd: "/w/app/web", agentSessionId: "0d1e-aa", state: "working" }));
    upsertSession(session("t1"));
    upsertSession(session("e1", { state: "ended", cwd: "/w/app/docs" }));
    const bridge = new RecordingBridge()
      .on("remote_move_tops", ["/w/app"])
      .on("remote_move_preflight", preflight({ transcripts: [{ claude_id: "0d1e-aa", rcwd: "/home/ana/src/app/web", plan: "new", bytes: 340 }] }))
      .on("remote_move_group", () => ({ home: "/home/ana", rcwd: "/home/ana/src/app", pushed: false, fast_forward: false, applied: true, transcript_bytes: 340, fingerprint: "f" }));
    setNative(bridge);
    const steps = control();
    const plan = await planGroup("box", "/w/app/web", sessions.list);
    const sent = { alias: "box", cwd: "/w/app", rcwd: "~/src/app", queen: false, transcripts: [{ cwd: "/w/app/web", rcwd: "~/src/app/web", claude_id: "0d1e-aa" }] };
    expect(bridge.callsOf("remote_move_preflight")).toEqual([sent]);
    bridge.on("remote_move_group", (args: unknown) => {
      steps.push("move");
      expect(args).toEqual(sent);
      return { home: "/home/ana/", rcwd: "/home/ana/src/app", pushed: false, fast_forward: false, applied: true, transcript_bytes: 340, fingerprint: "f" };
    });
    await moveGroup(plan);
    expect(steps).toEqual([
      "halt c1",
      "halt t1",
      "move",
      "relocate c1 box:/home/ana/src/app/web from /w/app/web in /home/ana/src/app",
      "relocate t1 box:/home/ana/src/app from /w/app in /home/ana/src/app",
      "relocate e1 box:/home/ana/src/app/docs from /w/app/docs in /home/ana/src/app (not started)",
    ]);
  });

  it("a refused move starts the sessions here again and says why", async () => {
    upsertSession(session("t1"));
    setNative(new RecordingBridge().on("remote_move_tops", [null]).on("remote_move_preflight", preflight()).refuse("remote_move_group", "The host's checkout has uncommitted changes of its own."));
    const steps = control();
    const plan = await planGroup("box", "/w/app", sessions.list);
    await expect(moveGroup(plan)).rejects.toThrow("uncommitted changes of its own");
    expect(steps).toEqual(["halt t1", "relocate t1 here:/w/app"]);
  });
});

describe("moving a session back", () => {
  const back = () => ({ rcwd: "/home/ana/src/app", transcript: { plan: "append", from: 10, bytes: 5 }, repo: true, same: false, behind: false, missing: false, blocked: null });
  const moved = { home: "/home/ana", rcwd: "/home/ana/src/app", pushed: false, fast_forward: false, applied: true, transcript_bytes: 5, fingerprint: "" };

  it("marks it pending, brings it back, runs it here, then ends its run on the host", async () => {
    upsertSession(session("c1", { agent: "claude", host: "box", cwd: "/home/ana/src/app", homeCwd: "/w/app", agentSessionId: "0d1e-aa" }));
    const steps = control();
    const bridge = new RecordingBridge()
      .on("remote_move_back_preflight", back())
      .on("remote_back_mark", () => (steps.push("mark"), 1700000000123))
      .on("remote_move_back", () => (steps.push("back"), moved))
      .on("remote_end_moved", () => (steps.push("end"), null));
    setNative(bridge);
    const plan = await planBack("c1", "/w/app");
    expect(bridge.callsOf("remote_move_back_preflight")).toEqual([{ alias: "box", rcwd: "/home/ana/src/app", cwd: "/w/app", claudeId: "0d1e-aa" }]);
    const out = await moveBack(plan);
    expect(out.ended).toBe(true);
    expect(steps).toEqual(["mark", "back", "halt c1", "relocate c1 here:/w/app", "end"]);
    expect(bridge.callsOf("remote_back_mark")).toEqual([{ host: "box", id: "c1" }]);
    expect(bridge.callsOf("remote_end_moved")).toEqual([{ host: "box", id: "c1", at: 1700000000123 }]);
    expect(bridge.callsOf("remote_back_unmark")).toEqual([]);
    expect(bridge.callsOf("remote_back_tx")).toEqual([{ cwd: "/w/app", claudeId: "0d1e-aa" }]);
  });

  it("a conversation that was not here before is emptied again when the move back fails", async () => {
    upsertSession(session("c1", { agent: "claude", host: "box", cwd: "/home/ana/src/app", agentSessionId: "0d1e-aa" }));
    control();
    const bridge = new RecordingBridge()
      .on("remote_move_back_preflight", back())
      .on("remote_back_mark", 5)
      .on("remote_back_tx", (a: { cut?: number }) => (a.cut === undefined ? null : 300))
      .refuse("remote_move_back", "the Host's transcript could not be read (gone)");
    setNative(bridge);
    await expect(moveBack(await planBack("c1", "/w/app"))).rejects.toThrow("the Host's transcript could not be read (gone) Its conversation here could not be put back as it was.");
    expect(bridge.callsOf("remote_back_tx")).toContainEqual({ cwd: "/w/app", claudeId: "0d1e-aa", cut: 0 });
  });

  it("a terminal session sends no conversation id", async () => {
    upsertSession(session("t1", { host: "box", cwd: "/home/ana/src/app" }));
    const bridge = new RecordingBridge().on("remote_move_back_preflight", { ...back(), transcript: null });
    setNative(bridge);
    await planBack("t1", "/w/app");
    expect(bridge.callsOf("remote_move_back_preflight")).toEqual([{ alias: "box", rcwd: "/home/ana/src/app", cwd: "/w/app" }]);
  });

  it("a failed move back gives the session its host run again and leaves it there", async () => {
    upsertSession(session("c1", { agent: "claude", host: "box", cwd: "/home/ana/src/app", agentSessionId: "0d1e-aa" }));
    const steps = control();
    const bridge = new RecordingBridge()
      .on("remote_move_back_preflight", back())
      .on("remote_back_mark", 42)
      .refuse("remote_move_back", "Its turn started on the Host during the move. Move it when the turn ends.");
    setNative(bridge);
    bridge.on("remote_back_tx", (a: { cut?: number }) => (a.cut === undefined ? 120 : a.cut));
    await expect(moveBack(await planBack("c1", "/w/app"))).rejects.toThrow("Its turn started on the Host during the move.");
    expect(bridge.callsOf("remote_back_unmark")).toEqual([{ id: "c1", at: 42 }]);
    // What was copied here before the failure is cut off again.
    expect(bridge.callsOf("remote_back_tx")).toEqual([
      { cwd: "/w/app", claudeId: "0d1e-aa" },
      { cwd: "/w/app", claudeId: "0d1e-aa", cut: 120 },
    ]);
    expect(steps).toEqual([]);
    expect(bridge.callsOf("remote_end_moved")).toEqual([]);
  });

  it("a session that does not start here keeps its host run", async () => {
    upsertSession(session("t1", { host: "box", cwd: "/home/ana/src/app" }));
    control({ relocate: "The folder is not there." });
    const bridge = new RecordingBridge().on("remote_move_back_preflight", back()).on("remote_back_mark", 7).on("remote_move_back", moved);
    setNative(bridge);
    await expect(moveBack(await planBack("t1", "/w/app"))).rejects.toThrow("did not start here: The folder is not there.");
    expect(bridge.callsOf("remote_back_unmark")).toEqual([{ id: "t1", at: 7 }]);
    expect(bridge.callsOf("remote_end_moved")).toEqual([]);
  });

  it("an end the host refuses stays pending with its reason", async () => {
    upsertSession(session("t1", { host: "box", cwd: "/home/ana/src/app" }));
    control();
    const bridge = new RecordingBridge().on("remote_move_back_preflight", back()).on("remote_back_mark", 9).on("remote_move_back", moved).refuse("remote_end_moved", "The Host's agent did not end.");
    setNative(bridge);
    const out = await moveBack(await planBack("t1", "/w/app"));
    expect(out).toMatchObject({ ended: false, at: 9, why: "The Host's agent did not end." });
    expect(bridge.callsOf("remote_back_unmark")).toEqual([]);
  });

  it("a blocked plan moves nothing", async () => {
    upsertSession(session("t1", { host: "box", cwd: "/home/ana/src/app" }));
    control();
    const bridge = new RecordingBridge().on("remote_move_back_preflight", { ...back(), blocked: "/w/app is not on this computer. Set the folder up here first." });
    setNative(bridge);
    await expect(moveBack(await planBack("t1", "/w/app"))).rejects.toThrow("Set the folder up here first.");
    expect(bridge.callsOf("remote_back_mark")).toEqual([]);
  });
});
