// Source Control and checkpoints in the real window with real git: stage and
// commit a change and push it to a bare origin; discard another after its
// confirmation; then go back to the checkpoint kept before a turn, see what
// the preview said happen, and undo it after the Checkpoints tab was closed
// and opened again. A file a terminal command writes shows in Source Control
// without its Refresh. A change trace recorded on another clone is fetched
// and marked, and shown as fields; a push to an upstream of another name is
// offered as a push to a branch of the branch's own name.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { Key, startApp } from "../harness/app";
import { firstSessionId, newSession, palette } from "../harness/page";

const GIT = ["-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid"];
const git = (dir: string, ...args: string[]) => execFileSync("git", ["-C", dir, ...GIT, ...args], { encoding: "utf8" });

function repoWithOrigin(): { repo: string; origin: string } {
  const top = mkdtempSync(join(tmpdir(), "corvex-e2e-"));
  const origin = join(top, "origin.git");
  const repo = join(top, "repo");
  execFileSync("git", ["init", "-q", "--bare", "-b", "main", origin]);
  execFileSync("git", ["init", "-q", "-b", "main", repo]);
  writeFileSync(join(repo, "a.txt"), "one\n");
  writeFileSync(join(repo, "b.txt"), "keep\n");
  git(repo, "add", ".");
  git(repo, "commit", "-qm", "first");
  git(repo, "remote", "add", "origin", origin);
  git(repo, "push", "-q", "-u", "origin", "main");
  return { repo, origin };
}

// The companion's change trace of origin's main, recorded on another clone
// and pushed with its notes: this repository has none of it yet.
const NOTE = { task: 7, agent: "claude-code", summary: "Made a.txt say one", files: ["a.txt"], recorded_at: "2026-12-01T09:30:00Z" };
function traceElsewhere(origin: string): string {
  const other = join(origin, "..", "elsewhere");
  execFileSync("git", ["clone", "-q", origin, other]);
  git(other, "notes", "--ref=refs/notes/eccp", "add", "-m", JSON.stringify(NOTE), "HEAD");
  git(other, "push", "-q", "origin", "refs/notes/eccp");
  return git(other, "rev-parse", "HEAD").trim();
}

test("stage, commit, push; discard with its confirmation; go back to a checkpoint and undo", async () => {
  const { repo, origin } = repoWithOrigin();
  const traced = traceElsewhere(origin);
  const app = await startApp({
    name: "git",
    fakes: ["cor-vex"],
    scenarios: { "cor-vex": { cli: [{ args: ["capabilities", "--json"], json: { kind: "capabilities", routes: [], kinds: ["task.trace"] } }] } },
    env: { SHELL: "/bin/bash", GIT_AUTHOR_NAME: "e2e", GIT_AUTHOR_EMAIL: "e2e@example.invalid", GIT_COMMITTER_NAME: "e2e", GIT_COMMITTER_EMAIL: "e2e@example.invalid" },
  });
  try {
    await newSession(app, { folder: repo, facts: "Git repository on main" });
    const id = await firstSessionId(app);

    writeFileSync(join(repo, "a.txt"), "two\n");
    writeFileSync(join(repo, "b.txt"), "scratch\n");
    await palette(app, "Source Control of this session's folder");
    await app.waitForText(".scm-branch", "main → origin/main");
    await app.waitForElement(".scm-file[data-path='a.txt']");

    // The checked-out commit's trace lives on origin only: the check brings
    // the notes in and marks it; opened, it reads as fields.
    await app.waitForText("[data-testid=trace-mark]", "has a trace");
    expect(git(repo, "for-each-ref", "--format=%(refname)", "refs/notes/").trim()).toBe("refs/notes/remotes/origin/eccp");
    await app.click("[data-testid=trace] > summary");
    await app.waitForText("[data-testid=trace] .trace-head code", traced.slice(0, 12));
    expect(await app.texts("[data-testid=trace] .trace-fields dt")).toEqual(["Task", "Agent", "Summary", "Files", "Recorded at"]);
    expect(await app.texts("[data-testid=trace] .trace-fields dd")).toEqual(["7", "claude-code", "Made a.txt say one", "a.txt", "2026-12-01 09:30:00 UTC"]);
    expect(await app.find("[data-testid=trace] pre")).toBeNull();
    await app.screenshot("change-trace");

    // Stage a.txt, commit it, push it.
    await app.execute("document.querySelector(\".scm-file[data-path='a.txt'] button[title=Stage]\").click()");
    await app.waitForText(".scm-group", /Staged/);
    await app.waitForText(".scm-outcome", "a.txt is staged.");
    await app.click(".scm-file[data-path='a.txt']");
    await app.waitForElement(".scm-diff [data-testid=diff] .cm-editor");
    await app.screenshot("source-control");
    await app.type("textarea[aria-label='Commit message']", "Change a");
    await app.click(".scm-commit button.primary");
    // Said in words; git's own lines are kept behind them.
    await app.waitForText(".scm-outcome.ok", /^Committed [0-9a-f]{7,} on main: “Change a”\. 1 file changed: 1 line added, 1 removed\.$/);
    await app.waitForText(".scm-branch", "1 to push");
    await app.click(".scm-sync button:nth-child(3)");
    await app.waitForText(".scm-branch", "up to date");
    expect(git(origin, "log", "--format=%s", "-1", "main").trim()).toBe("Change a");
    // The new commit has no trace of its own.
    await app.waitFor("the trace mark gone", async () => (await app.find("[data-testid=trace-mark]")) === null);

    // Discarding b.txt asks first; cancel keeps it, confirm throws it away.
    await app.execute("document.querySelector(\".scm-file[data-path='b.txt'] button[title=Discard]\").click()");
    await app.waitForText(".modal h2", "Discard the changes to b.txt?");
    await app.click(".modal-actions button:first-child");
    expect(readFileSync(join(repo, "b.txt"), "utf8")).toBe("scratch\n");
    await app.execute("document.querySelector(\".scm-file[data-path='b.txt'] button[title=Discard]\").click()");
    await app.waitForText(".modal h2", "Discard the changes to b.txt?");
    await app.click(".modal-actions button.danger");
    await app.waitFor("b.txt back as committed", () => readFileSync(join(repo, "b.txt"), "utf8") === "keep\n");

    // A turn keeps a checkpoint first; going back to it puts the files back, undo brings the turn's work again.
    await app.invokeInPage("review_mark", { id, cwd: repo, phase: "start" });
    writeFileSync(join(repo, "a.txt"), "turn\n");
    writeFileSync(join(repo, "c.txt"), "made by the turn\n");
    await app.invokeInPage("review_mark", { id, cwd: repo, phase: "end" });
    await app.click(`[data-testid=session-row-${id}]`);
    await palette(app, "Checkpoints of this session");
    await app.click("[data-testid=checkpoints] [data-point]");
    await app.waitForText("[data-testid=checkpoints] .review-file", /Going back changes 2 file/);
    await app.screenshot("checkpoint-preview");
    await app.click("[data-testid=checkpoints] button.danger");
    await app.click(".modal-actions button.danger");
    await app.waitForText(".scm-outcome.ok", /Went back: 2 file/);
    expect(readFileSync(join(repo, "a.txt"), "utf8")).toBe("two\n");
    expect(existsSync(join(repo, "c.txt"))).toBe(false);
    // The undo stays offered after the Checkpoints tab closed and opened again.
    await app.click("button[aria-label^='Close Checkpoints']");
    await app.waitFor("the Checkpoints tab closed", async () => (await app.find("[data-testid=checkpoints]")) === null);
    await app.click(`[data-testid=session-row-${id}]`);
    await palette(app, "Checkpoints of this session");
    await app.waitForText("[data-testid=checkpoints] .review-files", "Back to turn 1");
    await app.click("[data-testid=checkpoints] .review-files button");
    await app.waitForText(".scm-outcome.ok", "The folder is back as it was before going back.");
    expect(readFileSync(join(repo, "a.txt"), "utf8")).toBe("turn\n");
    expect(readFileSync(join(repo, "c.txt"), "utf8")).toBe("made by the turn\n");

    // Source Control beside the terminal: a file written by a command there
    // shows once the command has ended, with no Refresh pressed.
    await app.click(`[data-testid=session-row-${id}]`);
    await palette(app, "Source Control of this session's folder");
    await app.waitForElement(".scm-file[data-path='c.txt']");
    await app.click(".topbar .brand");
    await app.keys(Key.Control, "\\");
    await app.waitForElement("section[aria-label='Right pane'] [data-testid=source-control] .scm-file[data-path='c.txt']");
    await app.click(`[data-testid=session-row-${id}]`);
    const screen = `[data-testid="terminal-${id}"] .xterm-screen`;
    await app.waitFor("the terminal shown", () => app.execute<boolean>("return document.querySelector(arguments[0])?.offsetParent != null", [screen]));
    await app.click(screen);
    await app.type(`[data-testid="terminal-${id}"] .xterm-helper-textarea`, `echo fresh > d.txt${Key.Enter}`);
    await app.waitFor("d.txt written", () => existsSync(join(repo, "d.txt")));
    await app.waitForElement("section[aria-label='Right pane'] .scm-file[data-path='d.txt']");
    await app.screenshot("source-control-after-command");

    // A branch that follows origin's main: the refused push offers a branch
    // of its own name, which the offer pushes and follows.
    git(repo, "checkout", "-q", "-b", "feature", "--track", "origin/main");
    const right = "section[aria-label='Right pane'] [data-testid=source-control]";
    await app.click(`${right} .scm-sync button.ghost`);
    await app.waitForText(`${right} .scm-branch`, "feature → origin/main");
    await app.click(`${right} .scm-sync button:nth-child(3)`);
    const offer = await app.waitForText(`${right} [data-testid=upstream-differs]`, "origin/main");
    expect(offer).toContain("feature follows origin/main, a branch of another name, so nothing was pushed");
    expect(offer).not.toContain("UPSTREAM_DIFFERS");
    expect(git(origin, "branch", "--list", "feature").trim()).toBe("");
    await app.click(`${right} [data-testid=upstream-differs] button:first-child`);
    await app.waitForText(`${right} .scm-branch`, "feature → origin/feature");
    expect(git(origin, "rev-parse", "feature").trim()).toBe(git(repo, "rev-parse", "HEAD").trim());
    expect(await app.find(`${right} [data-testid=upstream-differs]`)).toBeNull();
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  } finally {
    await app.stop();
    rmSync(join(repo, ".."), { recursive: true, force: true });
  }
});
