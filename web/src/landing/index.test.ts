import { afterEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import type { GitRepository } from "../bridge/commands/git";
import type { LandState, LandingSnapshot } from "../bridge/commands/landing";
import { RecordingBridge } from "../bridge/recording";
import { follow, followed } from "../state/lands";
import type { Session } from "../state/sessions";
import { toasts } from "../state/toasts";
import { landSession, tellEnds } from "./index";

const status = (number: number, state: LandState | "gone"): LandingSnapshot => ({
  mode: "local",
  generated_at: "",
  frozen: null,
  projects: [
    {
      name: "app", forge: "github", target_branch: "main", trunk_state: "green",
      queue: state === "gone" || state === "landed" ? [] : [{ number, title: "t", state, reason: state === "refused" ? "tests failed" : null, since: null, position: 0, branch: null, held: null }],
      landed: state === "landed" ? [{ number, at: null, seconds: 60 }] : [],
      today: { landed: 0, refused: 0, reverted: 0 },
    },
  ],
});
const said = () => toasts.items.map((t) => `${t.kind}: ${t.text}`);

describe("the ends of followed changes", () => {
  it("notes what had ended before the start, then says each new end once", () => {
    follow({ number: 1, project: "app", task: "t1", asked: null });
    tellEnds(status(1, "landed")); // the first status after the start
    expect(said()).toEqual([]);

    follow({ number: 2, project: "app", task: "t2", asked: { project: "app", state: "waiting", position: 3, reason: null, since: null } });
    tellEnds(status(2, "checking"));
    expect(said()).toEqual([]);
    tellEnds(status(2, "landed"));
    tellEnds(status(2, "landed"));
    expect(said()).toEqual(["done: #2 landed in app."]);

    follow({ number: 3, project: "app", task: "t3", asked: null });
    tellEnds(status(3, "refused"));
    expect(said()).toEqual(["done: #2 landed in app.", "error: #3 failed in app: tests failed"]);
  });
});

describe("where followed changes ended", () => {
  it("is kept with the change, and still said once", () => {
    follow({ number: 4, project: "app", task: "t4", asked: { project: "app", state: "waiting", position: 1, reason: null, since: null }, ref: "#4", session: "#41 parser" });
    const before = said().length;
    tellEnds(status(4, "checking"));
    expect(followed().find((f) => f.number === 4)?.asked?.state).toBe("waiting");
    tellEnds(status(4, "landed"));
    expect(followed().find((f) => f.number === 4)).toMatchObject({ ref: "#4", session: "#41 parser", asked: { project: "app", state: "landed" } });
    tellEnds(status(4, "landed"));
    expect(said().slice(before)).toEqual(["done: #4 landed in app."]);
  });
});

describe("landing a session's branch", () => {
  const session: Session = { id: "s-1", kind: "claude-stream", agent: "claude", title: "S", cwd: "/p", state: "idle", createdAt: 0 };
  const overview = (branch: Partial<GitRepository["branch"]>) => ({
    repo: true, root: "/p", merging: false, files: [], worktrees: [], defaultBranch: "main", log: [], tools: {},
    remotes: [{ name: "origin", url: "https://github.com/o/r.git", kind: "github" }],
    branch: { head: "w/x", oid: "a".repeat(40), upstream: "origin/w/x", ahead: 0, behind: 0, ...branch },
  });
  afterEach(() => setNative(undefined));

  const listed = (mrs: { number: number; branch: string; sha: string }[]) => ({
    ok: true, forge: "github", sign: "#", repo: "o/r", listed: mrs.length, complete: true,
    mrs: mrs.map((m) => ({ ...m, ref: `#${m.number}`, title: `T${m.number}`, url: `https://github.com/o/r/pull/${m.number}`, labels: [], draft: false, conflicts: false, pipeline: null, squash: false, target: "main" })),
    merged: [], refused: [], size_refused: [], updated: [], update_conflicts: [], update_failed: [],
  });

  it("lands the request the forge lists for its branch, at the head the forge has", async () => {
    const bridge = new RecordingBridge()
      .on("git_overview", overview({}))
      .on("pipelines_poll", listed([{ number: 3, branch: "w/y", sha: "b".repeat(40) }, { number: 12, branch: "w/x", sha: "a".repeat(40) }]))
      .on("weave_land", { present: true, ok: true, found: true, land: {}, landing: { project: "r", forge: "github", target_branch: "main", number: 12, state: "waiting", reason: null, since: null, position: 0 } });
    setNative(bridge);
    expect(await landSession(session)).toBe("Landing took #12 from w/x.");
    expect(bridge.callsOf("pipelines_poll")).toEqual([{ cwd: "/p", auto: false }]);
    expect(bridge.callsOf("git_pr_status")).toEqual([]);
    expect(bridge.callsOf("weave_land")).toEqual([{ task: "s-1", number: 12, headSha: "a".repeat(40), branch: "w/x", url: "https://github.com/o/r/pull/12" }]);
  });

  it("asks Source Control's lookup where the forge has no list, and follows the land", async () => {
    const bridge = new RecordingBridge()
      .on("git_overview", overview({}))
      .on("pipelines_poll", { ok: false, reason: "the folder's forge has no command-line client" })
      .on("git_pr_status", { url: "https://github.com/o/r/pull/12", number: 12, state: "OPEN", title: "Fix x", draft: false })
      .on("weave_land", { present: true, ok: true, found: true, land: {}, landing: { project: "r", forge: "github", target_branch: "main", number: 12, state: "waiting", reason: null, since: null, position: 2 } });
    setNative(bridge);
    expect(await landSession(session)).toBe("Landing took #12 from w/x.");
    expect(bridge.callsOf("git_pr_status")).toEqual([{ cwd: "/p", kind: "github" }]);
    expect(bridge.callsOf("weave_land")).toEqual([{ task: "s-1", number: 12, headSha: "a".repeat(40), branch: "w/x", url: "https://github.com/o/r/pull/12" }]);
    expect(followed()[0]).toMatchObject({ number: 12, project: "r", task: "s-1", asked: { state: "waiting", position: 2, title: "Fix x" } });
    // The request as the forge writes it and the session's name, for the token account's merged tasks.
    expect(followed()[0]).toMatchObject({ ref: "#12", session: "S" });
  });

  it.each([
    [{ upstream: null } as Partial<GitRepository["branch"]>, null as string | null, "w/x is not pushed yet: push it, open its request, then land it."],
    [{ ahead: 2 }, null, "w/x has 2 commits not pushed: push them first, so Landing gets what you see."],
    [{ head: null }, null, "This session's folder has no branch checked out to land."],
    [{}, null, "No open request for w/x: open one from Source Control, then land it."],
    [{ oid: "c".repeat(40) }, "listed", "The forge has another head for #12 than this folder: push or pull first, so Landing gets what you see."],
  ])("says what to do first (%#)", async (branch, pr, sentence) => {
    const bridge = new RecordingBridge()
      .on("git_overview", overview(branch))
      .on("pipelines_poll", pr === "listed" ? listed([{ number: 12, branch: "w/x", sha: "a".repeat(40) }]) : listed([]))
      .on("git_pr_status", null);
    setNative(bridge);
    await expect(landSession(session)).rejects.toThrow(sentence);
    expect(bridge.callsOf("weave_land")).toEqual([]);
  });

  it.each([[{ repo: false }], [{ repo: false, gitMissing: true }]])("says why a folder outside any repository has nothing to land (%#)", async (outside) => {
    const bridge = new RecordingBridge().on("git_overview", outside);
    setNative(bridge);
    await expect(landSession(session)).rejects.toThrow("This session's folder is not in a git repository, so it has no branch to land.");
    expect(bridge.callsOf("pipelines_poll")).toEqual([]);
  });
});
