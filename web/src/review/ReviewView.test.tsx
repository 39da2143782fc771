// A folder the review reads as no repository: with git missing from this
// computer (the folder's facts say so), the view says that instead of
// calling a real repository "not in a git repository".
import { afterEach, expect, test, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { REVIEW_GIT_MISSING, ReviewView } from "./ReviewView";

afterEach(() => {
  document.body.innerHTML = "";
  setNative(undefined);
});

test.each([
  [true, REVIEW_GIT_MISSING],
  [false, "This folder is not in a git repository, so its turns cannot be reviewed."],
])("git missing: %s", async (missing, said) => {
  const bridge = new RecordingBridge()
    .on("review_turns", { id: "s1", root: "/repo", turns: [], base: null, next: 1, loose: [], git: false })
    .on("project_info", { exists: true, repo: false, branch: null, worktrees: 0, worktree_paths: [], ...(missing ? { git_missing: true } : {}) });
  setNative(bridge);
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <ReviewView tab={{ key: "review:s1", kind: "review", title: "Review", sessionId: "s1", data: { sessionId: "s1", cwd: "/repo" } }} />, root);
  await vi.waitFor(() => expect(root.querySelector("[data-testid=review-no-git]")?.textContent).toBe(said));
  expect(bridge.callsOf("project_info")).toEqual([{ root: "/repo" }]);
  dispose();
});

test("a session with no turn to review offers no file to choose", async () => {
  setNative(
    new RecordingBridge()
      .on("review_turns", { id: "s1", root: "/repo", turns: [], base: null, next: 1, loose: [], git: true })
      .on("project_info", { exists: true, repo: true, branch: "main", worktrees: 0, worktree_paths: [] }),
  );
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <ReviewView tab={{ key: "review:s1", kind: "review", title: "Review", sessionId: "s1", data: { sessionId: "s1", cwd: "/repo" } }} />, root);
  await vi.waitFor(() => expect(root.textContent).toContain("No turn with changes yet."));
  expect(root.querySelector(".review-file")!.textContent).toBe("");
  dispose();
});
