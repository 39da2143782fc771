import { describe, expect, it } from "vitest";
import type { Session } from "../state/sessions";
import { blockers, jobMessage, ownerOf, patchLines, pipelineState, recordsOf, type Mr } from "./model";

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
    const size = { lines: 900, added: 800, deleted: 100, cap: 400, over: true };
    expect(blockers(mr({ size }))).toEqual(["900 changed lines, over the cap of 400"]);
    expect(blockers(mr({ size: { ...size, override_label: true } }))).toEqual([]);
  });

  it("finds the session of the request's branch, a driven one first", () => {
    const list = [session("t", "w/x", "terminal"), session("c", "w/x"), session("o", "w/y")];
    expect(ownerOf(mr(), list)?.id).toBe("c");
    expect(ownerOf(mr({ branch: "w/z" }), list)).toBeUndefined();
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
      { ok: true, forge: "github", sign: "#", repo: "o/r", listed: 1, complete: true, mrs: [], merged: [{ ...r, size_override: 900 }], refused: [{ ...r, reason: "no" }], size_refused: [], updated: [{ ...r, target: "main", resolved: ["a"] }], update_conflicts: [{ ...r, files: ["b"] }], update_failed: [] },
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
