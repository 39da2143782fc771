import { afterEach, beforeEach, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { commitWords, discard, openRequest, push, ran, readMerged, stage } from "./commands";

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => setNative(undefined));

it.each([
  ["a push's own text", "push", () => Promise.resolve("  To origin: main -> main\n"), { outcome: { ok: true, text: "To origin: main -> main" } }],
  ["no text of its own", "stage", () => Promise.resolve(""), { outcome: { ok: true, text: "Staged a.ts." } }],
  ["a refusal", "commit", () => Promise.reject("Nothing to commit."), { outcome: { ok: false, text: "Nothing to commit." } }],
  ["a push to a branch following another upstream", "push", () => Promise.reject("UPSTREAM_DIFFERS:origin/feature/x"), { differs: { remote: "origin", branch: "feature/x" } }],
  ["the same words from another command", "pull", () => Promise.reject("UPSTREAM_DIFFERS:origin/feature/x"), { outcome: { ok: false, text: "UPSTREAM_DIFFERS:origin/feature/x" } }],
] as const)("a git command with %s settles as what the view shows", async (_, what, f, shown) => {
  expect(await ran(what, f, "Staged a.ts.")).toEqual(shown);
});

// What git printed, as git prints it, and what the person reads for it.
it.each([
  ["a first commit", "[main (root-commit) 9ae6630] First one\n 1 file changed, 1 insertion(+)\n create mode 100644 a\n", false, "Committed 9ae6630 on main: “First one”. 1 file changed: 1 line added, 0 removed."],
  ["a commit that adds and removes", "[feature/x bb7f75f] Second\n 2 files changed, 5 insertions(+), 1 deletion(-)\n", false, "Committed bb7f75f on feature/x: “Second”. 2 files changed: 5 lines added, 1 removed."],
  ["an amend", "[main 0443501] Second, amended\n Date: Wed Dec 30 19:47:08 2026 +0000\n 2 files changed, 2 insertions(+)\n", true, "The last commit on main is amended, now 0443501: “Second, amended”. 2 files changed: 2 lines added, 0 removed."],
  ["a commit with no branch", "[detached HEAD 4e77e5c] On detached\n", false, "Committed 4e77e5c with no branch checked out: “On detached”."],
  ["lines git may print in another form", "Auto packing the repository\n", false, "Committed."],
] as const)("%s is said as a sentence, with git's lines kept", (_, out, amend, said) => {
  expect(commitWords(out, amend)).toEqual({ text: said, detail: out.trim() });
});

it("a discard sends tracked and untracked files apart, with its confirmation word", async () => {
  await discard("/p", [
    { path: "a.ts", untracked: false },
    { path: "new.ts", untracked: true },
  ] as never);
  await stage("/p", ["a.ts"]);
  bridge.refuse("git_push", "The remote refused the push.");
  expect(await ran("push", () => push("/p"))).toEqual({ outcome: { ok: false, text: "The remote refused the push." } });
  expect(bridge.calls).toEqual([
    { name: "git_discard", args: { cwd: "/p", paths: ["a.ts"], untracked: ["new.ts"], confirm: "discard" } },
    { name: "git_stage", args: { cwd: "/p", paths: ["a.ts"] } },
    { name: "git_push", args: { cwd: "/p" } },
  ]);
});

it.each([
  ["with a base and as a draft", { title: "Fix", body: "Why", base: "main", draft: true }, { cwd: "/p", kind: "github", title: "Fix", body: "Why", base: "main", draft: true }],
  ["with no base: the forge's default", { title: "Fix", body: "", base: "", draft: false }, { cwd: "/p", kind: "github", title: "Fix", body: "", draft: false }],
])("a request opened %s", async (_, form, sent) => {
  await openRequest("/p", "github", form);
  expect(bridge.callsOf("git_pr_create")).toEqual([sent]);
});

it("whether a session's work is merged is not known when the native side cannot tell", async () => {
  bridge.on("session_merged", "merged");
  expect(await readMerged("/w", null, "s1")).toBe("merged");
  bridge.refuse("session_merged", "git is not installed.");
  expect(await readMerged("/w", "build", "s1")).toBe("unknown");
  expect(bridge.callsOf("session_merged")).toEqual([{ path: "/w", host: null, id: "s1" }, { path: "/w", host: "build", id: "s1" }]);
});
