import { afterEach, describe, expect, test } from "vitest";
import { LATELY_MS, forgetEdits, noteTouched, othersOf } from "./overlaps";
import { type Session, removeSession, sessions, upsertSession } from "./sessions";

afterEach(() => {
  forgetEdits();
  for (const s of [...sessions.list]) removeSession(s.id);
});

const seed = (s: Partial<Session> & { id: string }) => upsertSession({ kind: "acp", agent: "goose", title: s.id, cwd: "/w/app", projectRoot: "/w/app", state: "working", createdAt: 1, ...s });

// Sessions of one repository: the main checkout, a linked worktree of it, and another repository.
const setup = () => {
  seed({ id: "main" });
  seed({ id: "wt", cwd: "/w/app-wt/ui/web", worktree: "/w/app-wt/ui" });
  seed({ id: "other", cwd: "/w/lib", projectRoot: "/w/lib" });
};

// The question's file: its key names the repository and the path below the checkout.
const file = (below: string, root = "/w/app-wt/ui") => ({ file: `/w/app/.git::/${below}`, path: `${root}/${below}` });

describe("edits an agent reported, in the overlap question", () => {
  test.each([
    ["a touch of the same file in another worktree of the repository", "main", "/w/app", ["src/a.ts"], "src/a.ts", 1000, ["main"]],
    ["a relative path, taken in the session's folder", "main", "/w/app", ["./src/a.ts"], "src/a.ts", 1000, ["main"]],
    ["a touch by the asking session itself", "wt", "/w/app-wt/ui", ["src/a.ts"], "src/a.ts", 1000, []],
    ["the same path below another repository", "other", "/w/lib", ["src/a.ts"], "src/a.ts", 1000, []],
    ["another file", "main", "/w/app", ["src/b.ts"], "src/a.ts", 1000, []],
    ["a touch older than the window", "main", "/w/app", ["src/a.ts"], "src/a.ts", LATELY_MS + 1, []],
  ])("%s", (_what, by, cwd, paths, asked, later, who) => {
    setup();
    noteTouched(by, cwd, paths, 0);
    expect(othersOf("wt", [file(asked)], later).map((o) => o.sessionId)).toEqual(who);
  });

  test("the same full path counts even where the key names no repository (a host's file)", () => {
    setup();
    noteTouched("main", "/home/ana/src/app", ["/home/ana/src/app/x.rs"], 0);
    expect(othersOf("wt", [{ file: "/home/ana/src/app/x.rs", path: "/home/ana/src/app/x.rs" }], 10)).toEqual([{ sessionId: "main", path: "/home/ana/src/app/x.rs", at: 0 }]);
  });
});
