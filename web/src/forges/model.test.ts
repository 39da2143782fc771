import { describe, expect, it } from "vitest";
import type { Session } from "../state/sessions";
import type { Under } from "../bridge/commands/forges";
import { blockers, jobMessage, ownerOf, patchLines, pipelineState, pollProblem, recordsOf, shotsOf, sizeWords, handCandidates, stackOrder, underBlock, withBranches, type Mr } from "./model";

const mr = (extra: Partial<Mr> = {}): Mr => ({
  number: 7, ref: "#7", title: "Add x", url: "https://f/x/7", branch: "w/x", labels: [], draft: false, conflicts: false,
  sha: "a".repeat(40), pipeline: null, squash: false, target: "main", ...extra,
});
const session = (id: string, branch: string, kind: Session["kind"] = "acp"): Session => ({ id, kind, agent: "a", title: id, cwd: "/w", state: "idle", createdAt: 0, branch });

describe("the pull-request model", () => {
  it.each([
    [null, "no pipeline", "quiet"],
    [{ id: "1", status: "success", sha: "a" }, "green", "ok"],
    [{ id: "1", status: "failed", sha: "a" }, "failed", "bad"],
    [{ id: "1", status: "running", sha: "a" }, "running", "busy"],
  ])("words the pipeline (%#)", (pipeline, text, tone) => {
    expect(pipelineState(mr({ pipeline }))).toEqual({ text, tone });
  });

  it("lists what stands between a request and its merge; a labelled large change is no blocker", () => {
    expect(blockers(mr())).toEqual([]);
    expect(blockers(mr({ draft: true, conflicts: true, merge_refused: "An open request lies under it." }))).toEqual(["draft", "conflicts with its target", "An open request lies under it."]);
    const size = { lines: 900, added: 800, deleted: 100, cap: 400, files: 3, excluded_lines: 0, over: true };
    expect(blockers(mr({ size }))).toEqual(["900 changed lines, over the cap of 400"]);
    expect(blockers(mr({ size: { ...size, override_label: true } }))).toEqual([]);
    // The poller's refusal names the size itself: said once.
    const refused = "900 changed lines, over the cap of 400 (derived files and lockfiles not counted): split it, or label it large-change with a reason";
    expect(blockers(mr({ size, merge_refused: refused }))).toEqual([refused]);
  });

  it.each([
    [{ lines: 13, added: 12, deleted: 1, cap: 400, files: 1, excluded_lines: 0, over: false }, "13 lines", false],
    [{ lines: 1, added: 1, deleted: 0, cap: 400, files: 1, excluded_lines: 0, over: false }, "1 line", false],
    [{ lines: 521, added: 520, deleted: 1, cap: 400, files: 2, excluded_lines: 0, over: true }, "521 lines, over the cap of 400", true],
    [{ lines: 521, added: 520, deleted: 1, cap: 400, files: 2, excluded_lines: 0, over: true, override_label: true }, "521 lines, labelled large-change", false],
  ])("words a size (%#)", (size, text, over) => {
    expect(sizeWords(size)).toEqual({ text, over });
  });

  it("asks each session of the project for the branch it has checked out now", async () => {
    const list: Session[] = [
      { ...session("c", "main"), cwd: "/p", projectRoot: "/p" },
      { ...session("w", ""), cwd: "/p/.wt/x", projectRoot: "/p", worktree: "/p/.wt/x" },
      { ...session("other", "w/x"), cwd: "/q", projectRoot: "/q" },
      { ...session("gone", "w/x"), cwd: "/p", projectRoot: "/p", state: "ended" },
      { ...session("far", "w/x"), cwd: "/p", projectRoot: "/p", host: "box" },
    ];
    const asked: string[] = [];
    const branchOf = async (s: Session) => {
      asked.push(s.id);
      if (s.id === "c") throw new Error("gone");
      return s.id === "w" ? "w/x" : null;
    };
    const found = await withBranches("/p", undefined, list, branchOf);
    expect(asked).toEqual(["c", "w"]);
    expect(found.map((s) => [s.id, s.branch])).toEqual([["c", undefined], ["w", "w/x"]]);
    expect(ownerOf(mr(), found)?.id).toBe("w");
  });

  it.each([
    ["gh is not logged in (HTTP 401: Bad credentials)", "gh is not logged in (HTTP 401: Bad credentials).", 'Sign in with "gh auth login" in a terminal, then poll again.'],
    ["glab is not logged in on the host (401 Unauthorized)", "glab is not logged in on the host (401 Unauthorized).", 'Sign in with "glab auth login" on the host, then poll again.'],
    ["tea is not installed", "tea is not installed.", 'Install the Gitea CLI (tea) and sign in with "tea login add", then poll again.'],
    ["the folder has no origin remote", "The folder has no origin remote.", null],
    ["", "The forge did not answer.", null],
  ])("says what is wrong with a poll and what to do (%#)", (reason, text, hint) => {
    expect(pollProblem(reason)).toEqual({ text, hint });
  });

  it("finds the self-check shots a note links, each once", () => {
    const secret = "0123456789abcdef0123456789abcdef";
    const body = [
      "### Self-check in a browser",
      `![home](/uploads/${secret}/home.png) and again /uploads/${secret}/home.png`,
      `![menu](https://gitlab.com/g/p/uploads/${secret}/menu-open_2.png)`,
      `not these: /uploads/${secret.toUpperCase()}/x.png /uploads/${secret}/.hidden.png /uploads/${secret}/a.PNG /uploads/${secret.slice(1)}/b.png /uploads/${secret}/c.png.exe`,
    ].join("\n");
    expect(shotsOf(body)).toEqual([
      { secret, file: "home.png" },
      { secret, file: "menu-open_2.png" },
    ]);
  });

  it("finds the session of the request's branch that reads messages", () => {
    const list = [session("t", "w/x", "terminal"), session("c", "w/x"), session("o", "w/y")];
    expect(ownerOf(mr(), list)?.id).toBe("c");
    expect(ownerOf(mr({ branch: "w/z" }), list)).toBeUndefined();
    // A terminal takes no messages.
    expect(ownerOf(mr(), [session("t", "w/x", "terminal")])).toBeUndefined();
  });

  it("hands the agent the end of a failed job's log", () => {
    const log = Array.from({ length: 200 }, (_, i) => `line ${i}`).join("\n");
    const text = jobMessage(mr(), { name: "test", log });
    expect(text).toContain('job "test"');
    expect(text).toContain("line 199");
    expect(text).not.toContain("line 100\n");
  });

  it("words every kind of poll record", () => {
    const r = { number: 7, ref: "#7", title: "Add x", sha: "a" };
    const records = recordsOf(
      { ok: true, forge: "github", sign: "#", repo: "o/r", listed: 1, complete: true, mrs: [], merged: [{ ...r, pipeline: null, size_override: 900 }], refused: [{ ...r, reason: "no" }], size_refused: [], updated: [{ ...r, branch: "add-x", target: "main", head: "b", resolved: ["a"] }], update_conflicts: [{ ...r, branch: "add-x", target: "main", files: ["b"] }], update_failed: [] },
      5,
    );
    expect(records.map((x) => x.kind)).toEqual(["merged", "refused", "updated", "update_conflicts"]);
    expect(records[0]!.text).toContain("large-change");
    expect(recordsOf({ ok: false, reason: "gh is not installed" }, 5)).toEqual([]);
  });

  it("sorts a patch's lines by kind", () => {
    expect(patchLines("@@ -1 +1 @@\n-a\n+b\n c\n").map((l) => l.kind)).toEqual(["hunk", "del", "add", "ctx"]);
  });
});

describe("merging a stack in order", () => {
  const at = (n: number, target: string) => mr({ number: n, ref: `#${n}`, branch: `b${n}`, target });
  it.each([
    ["a request on the default branch is a stack of one", { 3: { state: "base" } }, [3]],
    ["two under it, bottom first", { 3: { state: "open", prs: [at(2, "b1")] }, 2: { state: "open", prs: [at(1, "main")] }, 1: { state: "none", default: "main" } }, [1, 2, 3]],
    ["a loop", { 3: { state: "open", prs: [at(2, "b3")] }, 2: { state: "open", prs: [at(3, "b2")] } }, "The requests under #3 merge into each other in a loop: merge them by hand."],
    ["the forge's own loop", { 3: { state: "loop", prs: [at(2, "b3")] } }, "The requests under #3 merge into each other in a loop: merge them by hand."],
    ["an unknown stack", { 3: { state: "open", prs: [at(2, "b1")] }, 2: { state: "unknown", reason: "the forge did not list pull requests" } }, "Can't tell what lies under #2: the forge did not list pull requests."],
  ] as [string, Record<number, Under>, number[] | string][])("%s", async (_, unders, expected) => {
    const got = await stackOrder(at(3, "b2"), async (m) => unders[m.number]!);
    expect("order" in got ? got.order.map((m) => m.number) : got.refused).toEqual(expected);
  });

  it("stops at twenty", async () => {
    const got = await stackOrder(at(100, "b99"), async (m) => ({ state: "open", prs: [at(m.number - 1, `b${m.number - 2}`)] }));
    expect(got).toEqual({ refused: "More than 20 requests are stacked under #100: merge them by hand." });
  });
});

it.each([
  [{ state: "base" }, null],
  [{ state: "none", default: "main" }, null],
  [{ state: "loop", prs: [mr({ number: 5, ref: "#5", branch: "w/a" })] }, null],
  [{ state: "open", prs: [mr({ number: 5, ref: "#5", branch: "w/a" })] }, "merge #5 first: #7 is stacked on it and would merge into w/a"],
  [{ state: "unknown", reason: "the forge did not list pull requests" }, "can't tell whether a pull request under it is still open (the forge did not list pull requests)"],
] as [Under, string | null][])("says what the stack holds back (%#)", (under, text) => {
  expect(underBlock("#7", under)).toBe(text);
});

it("offers the sessions that read messages, the project's first, when none works on the branch", () => {
  const list: Session[] = [
    { ...session("t", "", "terminal"), cwd: "/p", projectRoot: "/p" },
    { ...session("elsewhere", ""), cwd: "/q", projectRoot: "/q" },
    { ...session("c", ""), cwd: "/p/sub", projectRoot: "/p" },
    { ...session("gone", ""), cwd: "/p", projectRoot: "/p", state: "ended" },
    { ...session("far", ""), cwd: "/p", projectRoot: "/p", host: "box" },
  ];
  expect(handCandidates("/p", undefined, list).map((s) => s.id)).toEqual(["c", "elsewhere"]);
  expect(handCandidates("/p", "box", list).map((s) => s.id)).toEqual(["far"]);
});
