// Source Control with thousands of changes: only the rows in view are made,
// and a row's actions still act on its own file.
import { afterEach, expect, it } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { TabOf } from "../state/workbench";
import type { GitFile, GitOverview } from "./model";
import { SourceControl } from "./SourceControl";

const file = (path: string, x: string, y: string): GitFile => ({
  path, orig: null, x, y, staged: x !== "." && x !== "?", unstaged: y !== "." && x !== "?", untracked: x === "?", conflict: false, submodule: false, nest: false,
});

const until = async (f: () => boolean) => {
  for (let i = 0; i < 200 && !f(); i++) await new Promise((r) => setTimeout(r, 0));
};

afterEach(() => {
  document.body.innerHTML = "";
  setNative(undefined);
});

it("makes only the rows in view of 5,000 changes, and stages the file of the row pressed", async () => {
  const files = [file("staged.txt", "M", "."), ...Array.from({ length: 4000 }, (_, i) => file(`src/f${i}.ts`, ".", "M")), ...Array.from({ length: 999 }, (_, i) => file(`new/n${i}.ts`, "?", "?"))];
  const overview: GitOverview = {
    repo: true, root: "/r", branch: { head: "main", oid: "abc", upstream: null, ahead: 0, behind: 0 }, merging: false, files,
    worktrees: [], remotes: [], defaultBranch: "main", log: [], tools: {},
  };
  const bridge = new RecordingBridge().on("git_overview", overview).on("git_stage", "");
  setNative(bridge);
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <SourceControl tab={{ key: "git:/r", kind: "git", title: "Source Control", data: { cwd: "/r" } }} />, root);
  await until(() => !!root.querySelector(".scm-file"));
  const made = root.querySelectorAll(".scm-files .vlist-row").length;
  expect(made).toBeGreaterThan(5);
  expect(made).toBeLessThan(60);
  // The whole list's height stands for every row: heads and files.
  expect(root.querySelector<HTMLElement>(".scm-files .vlist-space")!.style.height).toBe(`${(3 + 5000) * 26}px`);
  expect(Array.from(root.querySelectorAll(".scm-group .scm-fold"), (b) => b.textContent!.replace(/\s+/g, " ").trim())).toEqual(["▾ Staged 1", "▾ Changes 4000"]);
  root.querySelector<HTMLButtonElement>(".scm-file[data-path='src/f2.ts'] button[title=Stage]")!.click();
  await until(() => bridge.callsOf("git_stage").length > 0);
  expect(bridge.callsOf("git_stage")).toEqual([{ cwd: "/r", paths: ["src/f2.ts"] }]);
  // Folding the changes brings the untracked group's head into view.
  root.querySelector<HTMLButtonElement>(".scm-group[data-group=changed] .scm-fold")!.click();
  await until(() => !!root.querySelector(".scm-group[data-group=untracked]"));
  expect(root.querySelector(".scm-file[data-path='src/f0.ts']")).toBeNull();
  expect(root.querySelector(".scm-file[data-path='new/n0.ts']")).not.toBeNull();
  dispose();
});

it("gives each changed file a list item whose buttons are named controls of their own, the chosen one current", async () => {
  const overview: GitOverview = {
    repo: true, root: "/r", branch: { head: "main", oid: "abc", upstream: null, ahead: 0, behind: 0 }, merging: false,
    files: [file("notes.txt", ".", "M"), file("todo.txt", ".", "M")], worktrees: [], remotes: [], defaultBranch: "main", log: [], tools: {},
  };
  setNative(new RecordingBridge().on("git_overview", overview).on("git_file", { before: "", after: "", binary: false }));
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <SourceControl tab={{ key: "git:/r", kind: "git", title: "Source Control", data: { cwd: "/r" } }} />, root);
  await until(() => !!root.querySelector(".scm-file"));
  const list = root.querySelector<HTMLElement>(".scm-files .vlist")!;
  expect([list.getAttribute("role"), list.getAttribute("aria-label")]).toEqual(["list", "Changed files"]);
  // No control sits inside an option (whose content is one flat text).
  expect(root.querySelectorAll(".scm-files [role=option]")).toHaveLength(0);
  const item = root.querySelector<HTMLElement>(".scm-file[data-path='notes.txt']")!.closest<HTMLElement>(".vlist-row")!;
  expect(item.getAttribute("role")).toBe("listitem");
  // Each button's name as read: its label, else its text without what is hidden from a screen reader.
  const read = (n: Node): string => (n.nodeType === Node.TEXT_NODE ? (n.textContent ?? "") : n instanceof Element && n.getAttribute("aria-hidden") === "true" ? "" : [...n.childNodes].map(read).join(""));
  expect(Array.from(item.querySelectorAll("button"), (b) => b.getAttribute("aria-label") ?? read(b))).toEqual(["notes.txt, modified", "Discard the changes to notes.txt", "Stage notes.txt"]);
  // The group's head in words, its glyph left out.
  expect(root.querySelector(".scm-group[data-group=changed] .scm-fold")!.getAttribute("aria-label")).toBe("Changes, 2 files");
  expect(root.querySelector(".scm-group[data-group=changed] .chev")!.getAttribute("aria-hidden")).toBe("true");
  item.querySelector<HTMLButtonElement>(".scm-name")!.click();
  await until(() => item.getAttribute("aria-current") === "true");
  expect(item.getAttribute("aria-current")).toBe("true");
  dispose();
});

it.each([
  [[], "No changes.", ""],
  [[file("a.txt", ".", "M")], "a.txt", "Choose a file to see its changes."],
])("asks to choose a file only when there are files: %j", async (files, listed, diff) => {
  const overview: GitOverview = {
    repo: true, root: "/r", branch: { head: "main", oid: "abc", upstream: null, ahead: 0, behind: 0 }, merging: false, files,
    worktrees: [], remotes: [], defaultBranch: "main", log: [], tools: {},
  };
  setNative(new RecordingBridge().on("git_overview", overview));
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <SourceControl tab={{ key: "git:/r", kind: "git", title: "Source Control", data: { cwd: "/r" } }} />, root);
  await until(() => !!root.querySelector(".scm-diff") && (root.textContent ?? "").includes(listed));
  expect(root.textContent).toContain(listed);
  expect(root.querySelector(".scm-diff")!.textContent).toBe(diff);
  dispose();
});

it.each([
  [{ repo: false, gitMissing: true }, "Git isn't installed on this computer (or isn't on its search path), so Source Control cannot read this folder. Install git, then open Source Control again."],
  [{ repo: false }, "This folder is not in a git repository."],
])("says why a folder reads as no repository: %j", async (answer, said) => {
  setNative(new RecordingBridge().on("git_overview", answer));
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <SourceControl tab={{ key: "git:/r", kind: "git", title: "Source Control", data: { cwd: "/r" } }} />, root);
  await until(() => !!root.querySelector("[data-testid=scm-no-repo]"));
  expect(root.querySelector("[data-testid=scm-no-repo]")?.textContent).toBe(said);
  dispose();
});

it("reads the status again when a terminal's command ends or the window gets the focus back, while it is shown", async () => {
  const { noteOutsideChanges } = await import("../state/outsideChanges");
  const { openTab, closeTab, showTab } = await import("../state/workbench");
  const overview: GitOverview = {
    repo: true, root: "/s", branch: { head: "main", oid: "abc", upstream: null, ahead: 0, behind: 0 }, merging: false, files: [],
    worktrees: [], remotes: [], defaultBranch: "main", log: [], tools: {},
  };
  const bridge = new RecordingBridge().on("git_overview", overview);
  setNative(bridge);
  const tab: TabOf<"git"> = { key: "git:/s", kind: "git", title: "Source Control", data: { cwd: "/s" } };
  openTab(tab);
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <SourceControl tab={tab} />, root);
  const reads = () => bridge.callsOf("git_overview").length;
  await until(() => reads() === 1);
  noteOutsideChanges();
  await until(() => reads() === 2);
  window.dispatchEvent(new Event("focus"));
  await until(() => reads() === 3);
  // Behind another tab it waits, and reads once it is shown again.
  openTab({ key: "other", kind: "help", title: "Other" });
  noteOutsideChanges();
  window.dispatchEvent(new Event("focus"));
  await new Promise((r) => setTimeout(r, 0));
  expect(reads()).toBe(3);
  showTab(tab.key);
  await until(() => reads() === 4);
  expect(bridge.callsOf("git_overview")).toEqual(Array(4).fill({ cwd: "/s" }));
  dispose();
  closeTab("other");
  closeTab(tab.key);
});

it("reads the status again beside the editor after a save there and when an agent's turn ends", async () => {
  const { openTab, closeTab } = await import("../state/workbench");
  const { attachText, closeFile, openFile, save } = await import("../editor/store");
  const { patchSession, removeSession, upsertSession } = await import("../state/sessions");
  const overview: GitOverview = {
    repo: true, root: "/e", branch: { head: "main", oid: "abc", upstream: null, ahead: 0, behind: 0 }, merging: false, files: [],
    worktrees: [], remotes: [], defaultBranch: "main", log: [], tools: {},
  };
  const bridge = new RecordingBridge()
    .on("git_overview", overview)
    .on("code_read", () => ({ path: "a.ts", abs: "/e/a.ts", mtime_ms: 1, size: 2, text: "a\n", hash: "h-a", via: "direct", readonly: false }))
    .on("code_write", () => ({ ok: true, path: "a.ts", hash: "h-b", mtime_ms: 2, size: 2, via: "direct" }));
  setNative(bridge);
  const tab: TabOf<"git"> = { key: "git:/e", kind: "git", title: "Source Control", data: { cwd: "/e" } };
  openTab(tab);
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <SourceControl tab={tab} />, root);
  const reads = () => bridge.callsOf("git_overview").length;
  await until(() => reads() === 1);

  const f = await openFile("/e", "a.ts");
  attachText(f.key, { length: 2, text: () => "b\n" });
  await save(f.key);
  expect(bridge.callsOf("code_write")).toHaveLength(1);
  await until(() => reads() === 2);
  expect(reads()).toBe(2);

  upsertSession({ id: "s-turn", kind: "terminal", agent: "claude", title: "A", cwd: "/e", state: "working", createdAt: 1 });
  await new Promise((r) => setTimeout(r, 0));
  expect(reads()).toBe(2);
  patchSession("s-turn", { state: "idle" });
  await until(() => reads() === 3);
  expect(reads()).toBe(3);
  // Another change of a session that was not working is no turn's end.
  patchSession("s-turn", { state: "done" });
  await new Promise((r) => setTimeout(r, 0));
  expect(reads()).toBe(3);

  dispose();
  removeSession("s-turn");
  closeFile(f.key);
  closeTab(tab.key);
});

it("says a commit in words and keeps what git printed behind them", async () => {
  const overview: GitOverview = {
    repo: true, root: "/c", branch: { head: "main", oid: "abc", upstream: null, ahead: 0, behind: 0 }, merging: false, files: [file("a.txt", "M", ".")],
    worktrees: [], remotes: [], defaultBranch: "main", log: [], tools: {},
  };
  const printed = "[main 9ae6630] Change a\n 1 file changed, 1 insertion(+)";
  const bridge = new RecordingBridge().on("git_overview", overview).on("git_commit", `${printed}\n`);
  setNative(bridge);
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <SourceControl tab={{ key: "git:/c", kind: "git", title: "Source Control", data: { cwd: "/c" } }} />, root);
  await until(() => !!root.querySelector("textarea[aria-label='Commit message']"));
  const box = root.querySelector<HTMLTextAreaElement>("textarea[aria-label='Commit message']")!;
  box.value = "Change a";
  box.dispatchEvent(new InputEvent("input", { bubbles: true }));
  root.querySelector<HTMLButtonElement>(".scm-commit button.primary")!.click();
  await until(() => !!root.querySelector(".scm-outcome.ok"));
  expect(bridge.callsOf("git_commit")).toEqual([{ cwd: "/c", message: "Change a", amend: false }]);
  expect(root.querySelector(".scm-outcome.ok")!.textContent).toBe("Committed 9ae6630 on main: “Change a”. 1 file changed: 1 line added, 0 removed.");
  expect(root.querySelector(".scm-outcome-detail pre")!.textContent).toBe(printed);
  dispose();
});

// A repository that stages and unstages as git would: each answer changes
// the files the next overview lists.
function liveRepo(start: GitFile[]) {
  let files = start;
  const overview = (): GitOverview => ({
    repo: true, root: "/k", branch: { head: "main", oid: "abc", upstream: null, ahead: 0, behind: 0 }, merging: false,
    files, worktrees: [], remotes: [], defaultBranch: "main", log: [], tools: {},
  });
  const move = (paths: string[], staged: boolean) => {
    files = files.map((f) => {
      if (!paths.includes(f.path)) return f;
      const letter = f.untracked ? "A" : "M";
      return staged ? { ...f, x: letter, y: ".", staged: true, unstaged: false, untracked: false } : { ...f, x: ".", y: "M", staged: false, unstaged: true };
    });
    return "";
  };
  return new RecordingBridge()
    .on("git_overview", overview)
    .on("git_stage", (a: { paths: string[] }) => move(a.paths, true))
    .on("git_unstage", (a: { paths: string[] }) => move(a.paths, false))
    .on("git_file", { before: { text: "one\n" }, after: { text: "one\ntwo\n" } });
}

it("keeps the keys in the file list after each action redraws its rows, and says the counts in words", async () => {
  const bridge = liveRepo([file("a.txt", ".", "M"), file("b.txt", ".", "M"), file("c.txt", ".", "M")]);
  setNative(bridge);
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <SourceControl tab={{ key: "git:/k", kind: "git", title: "Source Control", data: { cwd: "/k" } }} />, root);
  await until(() => !!root.querySelector(".scm-file"));
  const q = (css: string) => root.querySelector<HTMLElement>(css);
  const focusedIs = (css: string) => until(() => document.activeElement === q(css)).then(() => document.activeElement === q(css) || `on ${document.activeElement?.outerHTML.slice(0, 80)}`);
  const said = () => root.querySelector(".scm-outcome")?.textContent;

  // Stage: the file that took its place has the keys.
  const stageA = q(".scm-file[data-path='a.txt'] button[title=Stage]")!;
  stageA.focus();
  stageA.click();
  expect(await focusedIs(".scm-file[data-group=changed][data-path='b.txt'] .scm-name")).toBe(true);
  expect(said()).toBe("a.txt is staged.");

  // Folding a group: its head keeps them, unfolding too.
  const fold = () => q(".scm-group[data-group=changed] .scm-fold")!;
  fold().focus();
  fold().click();
  expect(await focusedIs(".scm-group[data-group=changed] .scm-fold")).toBe(true);
  expect(fold().getAttribute("aria-expanded")).toBe("false");
  fold().click();
  expect(await focusedIs(".scm-group[data-group=changed] .scm-fold")).toBe(true);

  // Stage all: the staged group's head, and the count in words.
  const all = q(".scm-group[data-group=changed] button:not(.scm-fold)")!;
  all.focus();
  all.click();
  expect(await focusedIs(".scm-group[data-group=staged] .scm-fold")).toBe(true);
  expect(said()).toBe("2 files staged.");

  // Unstage the chosen file: its diff follows it to the working tree.
  q(".scm-file[data-group=staged][data-path='c.txt'] .scm-name")!.click();
  await until(() => root.querySelector(".scm-diff .file-head")?.textContent?.includes("staged") === true);
  const unstageC = q(".scm-file[data-group=staged][data-path='c.txt'] button[title=Unstage]")!;
  unstageC.focus();
  unstageC.click();
  // The last staged file before it takes the keys.
  expect(await focusedIs(".scm-file[data-group=staged][data-path='b.txt'] .scm-name")).toBe(true);
  await until(() => root.querySelector(".scm-diff .file-head")?.textContent?.includes("working tree") === true);
  expect(root.querySelector(".scm-diff .file-head")!.textContent).toContain("working tree");
  expect(bridge.callsOf("git_file").at(-1)).toEqual({ cwd: "/k", path: "c.txt", staged: false });

  // The last file of a group: the keys go to the group it went to.
  const stageC = q(".scm-file[data-group=changed][data-path='c.txt'] button[title=Stage]")!;
  stageC.focus();
  stageC.click();
  expect(await focusedIs(".scm-file[data-group=staged][data-path='c.txt'] .scm-name")).toBe(true);

  // One file: "1 file", not "1 file(s)".
  const unstageAll = () => q(".scm-group[data-group=staged] button:not(.scm-fold)")!;
  unstageAll().click();
  await until(() => !!said()?.includes("no longer staged"));
  expect(said()).toBe("3 files are no longer staged.");
  q(".scm-file[data-group=changed][data-path='a.txt'] button[title=Stage]")!.click();
  await until(() => said() === "a.txt is staged.");
  unstageAll().click();
  await until(() => said() === "1 file is no longer staged.");
  expect(said()).toBe("1 file is no longer staged.");
  expect(q(".scm-group[data-group=changed] .scm-fold")!.getAttribute("aria-label")).toBe("Changes, 3 files");
  dispose();
});
