// Turn review in the real window, with real git: a terminal session's turn
// edits three files (marked as the agents' drivers mark turns); the review
// shows them with their diff; one is accepted, one rejected (the file goes
// back on disk) and the rejection undone, then the rest accepted at once.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, type StartOptions, withApp } from "../harness/app";
import { firstSessionId, newSession, palette } from "../harness/page";

const GIT = ["-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid"];

function gitRepo(): string {
  const repo = join(mkdtempSync(join(tmpdir(), "corvex-e2e-")), "repo");
  execFileSync("git", ["init", "-q", "-b", "main", repo]);
  for (const f of ["a.txt", "b.txt", "c.txt"]) writeFileSync(join(repo, f), `${f} one\n`);
  execFileSync("git", ["-C", repo, ...GIT, "add", "."]);
  execFileSync("git", ["-C", repo, ...GIT, "commit", "-qm", "first"]);
  return repo;
}

// Waits for the shown file's diff (`css`). The page shows the contents only
// as Corvex's service lets them through, and looks again by itself when the
// service comes up, which under load can take a while; until then each look
// says why the panel shows no diff, so a failure names what the page said.
async function diffShown(app: App, css: string, text?: string): Promise<void> {
  await app.waitFor(
    `the diff (${css})`,
    async () => {
      const shown = await app.texts(css);
      if (shown.length && (text === undefined || shown.some((t) => t.includes(text)))) return true;
      const why = await app.texts("[data-testid=review-why]");
      throw new Error(why.length ? `the panel says: ${why.join(" ")}` : `no diff drawn yet${shown.length ? ` (it shows ${JSON.stringify(shown)})` : ""}`);
    },
    90_000,
  );
}

async function startTerminal(app: App, repo: string): Promise<string> {
  await newSession(app, { folder: repo, facts: "Git repository on main" });
  return await firstSessionId(app);
}

// Runs `body` with the app started on a terminal session in `repo`; a
// failure keeps its screenshot, and the repository goes at the end.
async function withTerminal(name: string, repo: string, body: (app: App, id: string) => Promise<void>, more: Partial<StartOptions> = {}): Promise<void> {
  try {
    await withApp({ name, env: { SHELL: "/bin/bash" }, fakes: ["cor-vex"], ...more }, async (app) => body(app, await startTerminal(app, repo)));
  } finally {
    rmSync(join(repo, ".."), { recursive: true, force: true });
  }
}

test("turn review: accept one file, reject one, undo the rejection, accept all", async () => {
  const repo = gitRepo();
  await withTerminal("review", repo, async (app, id) => {
    // One agent turn that changes three files, marked as a driver marks it.
    await app.invokeInPage("review_mark", { id, cwd: repo, phase: "start" });
    writeFileSync(join(repo, "a.txt"), "a.txt two\n");
    writeFileSync(join(repo, "b.txt"), "b.txt two\n");
    writeFileSync(join(repo, "d.txt"), "new file\n");
    await app.invokeInPage("review_touch", { id, cwd: repo, paths: ["a.txt", "b.txt", "d.txt"] });
    await app.invokeInPage("review_mark", { id, cwd: repo, phase: "end" });

    await app.click(`[data-testid=session-row-${id}]`);
    await palette(app, "Review this session's turns");
    await app.waitForText(".turn-pills .pill", /Turn 1/);
    await app.waitFor("three changed files", async () => (await app.texts(".review-files .file .path")).length === 3);
    expect((await app.texts(".review-files .file .path")).sort()).toEqual(["a.txt", "b.txt", "d.txt"]);
    // The first file's diff is drawn by the editor chunk.
    await diffShown(app, "[data-testid=diff] .cm-editor");

    // Accept a.txt.
    await app.click(".review-files .file[data-path='a.txt']");
    await app.waitForText(".file-head .path", "a.txt");
    await app.click("[data-testid=accept]");
    await app.waitForText(".review-files .file[data-path='a.txt'] .badge.accepted", "accepted");

    // Reject b.txt without telling the agent (a terminal reads no messages): it goes back on disk.
    await app.click("[data-testid=tell-agent]");
    await app.click(".review-files .file[data-path='b.txt']");
    await app.waitForText(".file-head .path", "b.txt");
    await app.click("[data-testid=reject]");
    await app.waitForText(".review-files .file[data-path='b.txt'] .badge.rejected", "rejected");
    expect(readFileSync(join(repo, "b.txt"), "utf8")).toBe("b.txt one\n");
    await app.screenshot("rejected");

    // The review moved on to the next file; back on b.txt, undo brings the turn's version back.
    await app.click(".review-files .file[data-path='b.txt']");
    await app.waitForText(".file-head .path", "b.txt");
    await app.click("[data-testid=undo]");
    await app.waitFor("b.txt undecided again", async () => (await app.find(".review-files .file[data-path='b.txt'] .badge.rejected")) === null);
    expect(readFileSync(join(repo, "b.txt"), "utf8")).toBe("b.txt two\n");

    // Accept all takes the two undecided files.
    await app.click("[data-testid=accept-all]");
    await app.waitFor("every file accepted", async () => (await app.findAll(".review-files .badge.accepted")).length === 3);
    expect(readFileSync(join(repo, "d.txt"), "utf8")).toBe("new file\n");
  });
});

// A file too large for the editor's diff: its lines are compared in the
// worker, shown folded around the two changes, and a fold opens on a click.
// Its two sides make an answer large enough to reach the page as bytes, read
// off the page's thread.
test("turn review: a large file's diff, folded, with a fold opened", async () => {
  const repo = gitRepo();
  const lines = (changed: boolean) => Array.from({ length: 9000 }, (_, i) => (changed && (i === 10 || i === 2000) ? `line ${i} changed by the turn ✓` : `line ${i} as it was`)).join("\n") + "\n";
  writeFileSync(join(repo, "big.txt"), lines(false));
  execFileSync("git", ["-C", repo, ...GIT, "add", "."]);
  execFileSync("git", ["-C", repo, ...GIT, "commit", "-qm", "big"]);
  await withTerminal("review-large", repo, async (app, id) => {
    await app.invokeInPage("review_mark", { id, cwd: repo, phase: "start" });
    writeFileSync(join(repo, "big.txt"), lines(true));
    await app.invokeInPage("review_touch", { id, cwd: repo, paths: ["big.txt"] });
    await app.invokeInPage("review_mark", { id, cwd: repo, phase: "end" });

    await app.click(`[data-testid=session-row-${id}]`);
    await palette(app, "Review this session's turns");
    await diffShown(app, ".big-diff .bd-note", "+2 −2");
    expect(await app.execute<string>("return document.querySelector('[data-testid=big-diff]').dataset.where")).toBe("worker");
    const shown = () => app.texts(".big-diff .bd-row .bd-text");
    // The first seven lines folded, three kept before the change (the rows come a frame after the note).
    await app.waitFor("the diff's rows", async () => (await shown()).length > 0);
    expect((await shown()).slice(0, 5)).toEqual(["line 7 as it was", "line 8 as it was", "line 9 as it was", "line 10 as it was", "line 10 changed by the turn ✓"]);
    await app.click(".big-diff .bd-fold");
    await app.waitFor("the first fold opened", async () => (await shown())[0] === "line 0 as it was");
    await app.screenshot("large");
  });
});

// Corvex's service is not running when the review first shows the turn's
// file (the app's own start of it fails): the panel says so. Once the service
// runs, the review shows the contents by itself, with no look of the
// person's and whatever time the service took to come up.
test("turn review: contents withheld while Corvex is not running show once it runs", async () => {
  const repo = gitRepo();
  let daemon = 0;
  await withTerminal(
    "review-service",
    repo,
    async (app, id) => {
      await app.invokeInPage("review_mark", { id, cwd: repo, phase: "start" });
      writeFileSync(join(repo, "a.txt"), "a.txt two\n");
      await app.invokeInPage("review_touch", { id, cwd: repo, paths: ["a.txt"] });
      await app.invokeInPage("review_mark", { id, cwd: repo, phase: "end" });

      await app.click(`[data-testid=session-row-${id}]`);
      await palette(app, "Review this session's turns");
      await app.waitForText("[data-testid=review-why]", /^Start Corvex to see the contents/, 60_000);
      try {
        // The person starts the service (the fake's own start, in the run's folders).
        app.scenario("cor-vex", {});
        const started = spawnSync("cor-vex", ["serve", "--daemon"], { env: app.env, encoding: "utf8", timeout: 30_000 });
        daemon = Number(/daemon started \(PID (\d+)\)/.exec(started.stdout ?? "")?.[1] ?? 0);
        expect(daemon, `cor-vex serve --daemon: ${started.stdout}${started.stderr}`).toBeGreaterThan(0);
        await diffShown(app, "[data-testid=diff] .cm-editor");
        expect(await app.texts("[data-testid=review-why]")).toEqual([]);
      } finally {
        if (daemon) process.kill(daemon, "SIGTERM");
      }
    },
    { scenarios: { "cor-vex": { cli: [{ args: ["serve", "--daemon"], builtin: true, fail: true }] } } },
  );
});
