import { afterEach, beforeEach, describe, expect, it, test } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { busDispatch } from "../state/bus";
import { accept, decisionOf, dropUndo, forgetReview, hotspotHints, keepUndo, loadTurns, openFile, reject, rejectAll, reviews, undo, undoOfFailure, undosOf } from "./store";

let bridge: RecordingBridge;
const turn = { n: 1, start: "t0", end: "t1", started: 1, ended: 2, files: 2, add: 3, del: 1, outside: 1, touched: ["a.txt", "b.txt"], uncertain: false };
const files = [
  { path: "a.txt", status: "M", add: 2, del: 1, binary: false, special: false, own: true },
  { path: "b.txt", status: "A", add: 1, del: 0, binary: false, special: false, own: true },
  { path: "c.txt", status: "M", add: 1, del: 0, binary: false, special: false, own: false },
];

beforeEach(async () => {
  bridge = new RecordingBridge()
    .on("review_turns", { id: "s1", root: "/r", turns: [turn], base: "t1", next: 2, loose: [], git: true })
    .on("review_files", files)
    .on("review_file", { own: true, ended: true, special: false, unchanged_since: true, abs: "/r/a.txt", before: { text: "1\n" }, after: { text: "2\n" } });
  setNative(bridge);
  await loadTurns("s1", { cwd: "/r" });
});
afterEach(() => {
  forgetReview("s1");
  setNative(undefined);
});

const noForce = { confirmForce: async () => false };

describe("the review store", () => {
  it("loads the latest turn with changes and its files", () => {
    expect(reviews.s1!.turn).toBe(1);
    expect(reviews.s1!.files[1]!.items).toHaveLength(3);
    expect(bridge.callsOf("review_turns")).toEqual([{ id: "s1", cwd: "/r" }]);
  });

  it("a turn's list is kept as it came: the store does not walk each file", async () => {
    // Every look at a file's own keys, as the store's setter makes when it
    // unwraps a plain value: for 2,000 files it made the list's task long.
    let looked = 0;
    const watched = Array.from({ length: 2000 }, (_, i) =>
      new Proxy({ path: `f${i}.txt`, status: "M", add: 1, del: 0, binary: false, special: false, own: true }, {
        ownKeys: (t) => (looked++, Reflect.ownKeys(t)),
        getOwnPropertyDescriptor: (t, k) => (looked++, Reflect.getOwnPropertyDescriptor(t, k)),
      }),
    );
    bridge.on("review_files", watched);
    forgetReview("s1");
    await loadTurns("s1", { cwd: "/r" });
    expect(reviews.s1!.files[1]!.items).toHaveLength(2000);
    expect(reviews.s1!.files[1]!.items[1999]!.path).toBe("f1999.txt");
    expect(looked).toBe(0);
  });

  it("a reject keeps its token, and undo sends it back", async () => {
    bridge.on("review_reject_file", "f".repeat(32));
    expect(await reject("s1", 1, "a.txt", noForce)).toBe(true);
    expect(decisionOf("s1", 1, "a.txt")).toEqual({ state: "rejected", token: "f".repeat(32) });
    expect(bridge.callsOf("review_reject_file")).toEqual([{ id: "s1", turn: 1, path: "a.txt", force: false }]);
    expect(await undo("s1", 1, "a.txt")).toBe(true);
    expect(bridge.callsOf("review_undo")).toEqual([{ token: "f".repeat(32) }]);
    expect(decisionOf("s1", 1, "a.txt")).toBeUndefined();
  });

  it("a file changed since the turn is put back only when the person says so", async () => {
    let forced = 0;
    bridge.on("review_reject_file", (a: { force: boolean }) => {
      if (!a.force) throw "changed-since";
      forced++;
      return "a".repeat(32);
    });
    expect(await reject("s1", 1, "a.txt", noForce)).toBe(false);
    expect(forced).toBe(0);
    expect(await reject("s1", 1, "a.txt", { confirmForce: async () => true })).toBe(true);
    expect(forced).toBe(1);
  });

  it("a refusal is kept beside its file, in the native side's words", async () => {
    bridge.refuse("review_reject_file", "An agent is changing this file in its running turn — reject when the turn has ended.");
    expect(await reject("s1", 1, "a.txt", noForce)).toBe(false);
    expect(Object.values(reviews.s1!.errors)).toEqual(["An agent is changing this file in its running turn — reject when the turn has ended."]);
    expect(decisionOf("s1", 1, "a.txt")).toBeUndefined();
  });

  it("reject all takes back only the agent's own undecided files and tells the agent once", async () => {
    bridge.on("review_reject_file", () => "b".repeat(32));
    accept("s1", 1, "a.txt");
    expect(await rejectAll("s1", 1, { ...noForce, tellAgent: true })).toBe(1);
    expect(bridge.callsOf("review_reject_file")).toEqual([{ id: "s1", turn: 1, path: "b.txt", force: false }]);
    const told = bridge.callsOf("agent_prompt") as { id: string; text: string }[];
    expect(told).toHaveLength(1);
    expect(told[0]!.id).toBe("s1");
    expect(told[0]!.text).toContain("- b.txt");
    expect(told[0]!.text).not.toContain("a.txt");
  });

  // The first look finds the companion's service not reachable yet; what
  // brings the contents is the service's channel coming up, not a delay.
  describe("contents withheld while the companion's service is not reachable", () => {
    const withheld = { own: true, ended: true, special: false, unchanged_since: true, abs: "/r/a.txt", before: null, after: null, hidden: "Start Corvex to see the contents — the review shows only what Corvex lets through." };
    const shown = { ...withheld, hidden: undefined, before: { text: "1\n" }, after: { text: "2\n" } };
    const channel = (live: boolean) => ({ live, types: live ? ["bus"] : [], version: null, projects: live ? ["/r"] : [] });
    const settle = async () => {
      for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
    };
    // The bus state keeps the channel as the team's listener hands it on.
    const announce = (live: boolean) => {
      busDispatch({ type: "channel", doc: channel(live) });
      bridge.emit("corvex-channel", channel(live));
    };
    const looks = () => bridge.callsOf("review_file").slice(1).map((a) => (a as { path: string }).path);
    afterEach(() => busDispatch({ type: "channel", doc: channel(false) }));

    it("says so at once, and looks again at each announcement of the channel", async () => {
      let up = false;
      bridge.on("review_file", () => (up ? shown : withheld));
      await openFile("s1", 1, "a.txt");
      expect(reviews.s1!.view).toMatchObject({ loading: false, file: { hidden: withheld.hidden } });
      // Each announcement follows a fresh look-up: one more look each, until the contents come.
      announce(false);
      await settle();
      expect(looks()).toEqual(["a.txt", "a.txt"]);
      up = true;
      announce(true);
      await settle();
      expect(looks()).toEqual(["a.txt", "a.txt", "a.txt"]);
      announce(true);
      await settle();
      expect(looks()).toEqual(["a.txt", "a.txt", "a.txt"]);
      expect(reviews.s1!.view?.file?.after).toEqual({ text: "2\n" });
    });

    it("with the channel live already, looks once more at once, then waits for the next announcement", async () => {
      announce(true);
      bridge.on("review_file", withheld);
      await openFile("s1", 1, "a.txt");
      await settle();
      expect(looks()).toEqual(["a.txt", "a.txt"]);
      bridge.on("review_file", shown);
      announce(true);
      await settle();
      expect(looks()).toEqual(["a.txt", "a.txt", "a.txt"]);
      expect(reviews.s1!.view?.file?.after).toEqual({ text: "2\n" });
    });

    it("another file shown, or the review closed, ends the wait", async () => {
      bridge.on("review_file", (a: { path: string }) => (a.path === "a.txt" ? withheld : shown));
      await openFile("s1", 1, "a.txt");
      await openFile("s1", 1, "b.txt");
      announce(true);
      await settle();
      expect(looks()).toEqual(["a.txt", "b.txt"]);
      busDispatch({ type: "channel", doc: channel(false) });
      await openFile("s1", 1, "a.txt");
      forgetReview("s1");
      announce(true);
      await settle();
      expect(looks()).toEqual(["a.txt", "b.txt", "a.txt"]);
    });
  });

  it("shows a file's answer in a task after the one that delivered it", async () => {
    let delivered!: () => void;
    const answered = new Promise<void>((r) => (delivered = r));
    bridge.on("review_file", () => {
      delivered();
      return { own: true, ended: true, special: false, unchanged_since: true, abs: "/r/a.txt", before: { text: "1\n" }, after: { text: "2\n" } };
    });
    const opening = openFile("s1", 1, "a.txt");
    await answered;
    // Every promise step the answer takes within its own task.
    for (let i = 0; i < 20; i++) await Promise.resolve();
    expect(reviews.s1!.view).toMatchObject({ path: "a.txt", loading: true });
    await opening;
    expect(reviews.s1!.view).toMatchObject({ path: "a.txt", loading: false, file: { after: { text: "2\n" } } });
  });

  it("a review closed while its file loads takes the answer without an error", async () => {
    let delivered!: () => void;
    const answered = new Promise<void>((r) => (delivered = r));
    bridge.on("review_file", () => {
      delivered();
      return { own: true, ended: true, special: false, unchanged_since: true, abs: "/r/a.txt", before: { text: "1\n" }, after: { text: "2\n" } };
    });
    const opening = openFile("s1", 1, "a.txt");
    await answered;
    forgetReview("s1");
    await expect(opening).resolves.toBeUndefined();
    expect(reviews.s1).toBeUndefined();
  });
});

describe("the undo of a going back", () => {
  test.each([
    ["a part-way failure", "2 file(s) could not be put back: a.txt, b.txt; copies are in /r/.git/corvex-rewind-x. The folder as it was is saved under refs/corvex/turns/s/undo-3; Undo restore brings it back (undo-3).", 3],
    ["a large number", "… Undo restore brings it back (undo-42).", 42],
    ["a plain refusal", "Another session is busy in this folder.", null],
    ["an undo named mid-sentence only", "(undo-5) is not the end of this one", null],
    ["a zero", "… brings it back (undo-0).", null],
  ])("%s names %s", (_what, sentence, k) => {
    expect(undoOfFailure(sentence)).toBe(k);
  });

  test("is kept per session, newest first, until it is used or the session closes", () => {
    keepUndo("u1", { k: 1, n: 2, at: 10 });
    keepUndo("u1", { k: 3, n: 1, at: 20, partial: true });
    keepUndo("u2", { k: 1, n: 5, at: 30 });
    expect(undosOf("u1").map((u) => u.k)).toEqual([3, 1]);
    dropUndo("u1", 3);
    expect(undosOf("u1").map((u) => u.k)).toEqual([1]);
    forgetReview("u1");
    expect(undosOf("u1")).toEqual([]);
    expect(undosOf("u2").map((u) => u.n)).toEqual([5]);
    forgetReview("u2");
  });
});

describe("hotspot hints", () => {
  const project = (name: string) => ({ name, forge: "github", target_branch: "main", trunk_state: "open", queue: [], landed: [] });
  const status = (...names: string[]) => ({ ok: true, present: true, source: "local", status: { mode: "local", generated_at: "", projects: names.map(project), frozen: null } });
  const hint = { project: "app", file: "a.txt", units: [], why: "Two requests change it.", suggestion: "Land #4 first.", with: [{ number: 4, title: null, ref: "#4" }, { number: 5, title: null, ref: "#5" }] };

  it("asks for the project landing names after the folder, and words each file's hint", async () => {
    bridge.on("landing_status", status("api", "app")).on("landing_hotspots", [{ hints: [hint, { ...hint, file: "b.txt", with: [] }] }]);
    const hints = await hotspotHints(["a.txt", "b.txt"], () => "/work/App");
    expect(bridge.callsOf("landing_hotspots")).toEqual([{ works: [{ files: ["a.txt", "b.txt"], project: "app" }] }]);
    expect([...hints]).toEqual([
      ["a.txt", "Two requests change it. Land #4 first. Also changed by #4, #5."],
      ["b.txt", "Two requests change it. Land #4 first."],
    ]);
  });

  it.each([
    ["no file", [], () => bridge.on("landing_status", status("app"))],
    ["landing refused", ["a.txt"], () => bridge.refuse("landing_status", "Landing is not running.")],
    ["a project landing does not serve", ["a.txt"], () => bridge.on("landing_status", status("api", "web"))],
    ["the hints refused", ["a.txt"], () => bridge.on("landing_status", status("app")).refuse("landing_hotspots", "Landing did not answer.")],
  ])("%s: no hint, and the view still settles", async (_, paths, script) => {
    script();
    expect((await hotspotHints(paths, () => "/work/app")).size).toBe(0);
  });
});
