// A GitHub project's pull requests in the real window, against the shared
// fake `gh` and a real bare origin behind a GitHub address: the client not
// signed in said with what to do; the list with each request's pipeline,
// conflicts and review; one request reviewed (description, files, a verdict
// with its reason as the forge received it) and merged once nothing blocks;
// a failed job's log tail handed to the chat session that works on its
// branch; then the automatic mode switched on and the poller's records of
// what it merged and what it refused.
import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, paths, startApp } from "../harness/app";
import { newSession, palette } from "../harness/page";

const GIT = ["-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid"];
const git = (dir: string, ...args: string[]) => execFileSync("git", ["-C", dir, ...GIT, ...args], { encoding: "utf8" }).trim();
const URL = "https://github.com/o/r.git";

// A clone of a bare origin with two pushed branches; the clone has fix/login
// checked out and its origin named by the GitHub address.
function project(): { top: string; repo: string; origin: string; heads: Record<string, string> } {
  const top = mkdtempSync(join(tmpdir(), "corvex-e2e-"));
  const origin = join(top, "origin.git");
  const repo = join(top, "repo");
  execFileSync("git", ["init", "-q", "--bare", "-b", "main", origin]);
  execFileSync("git", ["init", "-q", "-b", "main", repo]);
  const pkg = (test: string) => `{\n  "scripts": {\n    "test": "${test}"\n  }\n}\n`;
  writeFileSync(join(repo, "login.js"), "export const login = () => false;\n");
  writeFileSync(join(repo, "package.json"), pkg("unit"));
  git(repo, "add", ".");
  git(repo, "commit", "-qm", "first");
  git(repo, "remote", "add", "origin", origin);
  git(repo, "push", "-q", "-u", "origin", "main");
  const heads: Record<string, string> = {};
  for (const [branch, file, text] of [
    ["feat/search", "search.js", "export const search = (q) => q.trim();\n"],
    ["deps/test", "package.json", pkg("unit && lint")],
    ["clash/notes", "notes.txt", "from the branch\n"],
    ["fix/login", "login.js", "export const login = () => true;\n"],
  ] as const) {
    git(repo, "checkout", "-q", "-b", branch, "main");
    writeFileSync(join(repo, file), text);
    git(repo, "add", ".");
    git(repo, "commit", "-qm", `work on ${branch}`);
    git(repo, "push", "-q", "-u", "origin", branch);
    heads[branch] = git(repo, "rev-parse", "HEAD");
  }
  // Main moves on under two of them: one clash the test line resolves, one it cannot.
  git(repo, "checkout", "-q", "main");
  writeFileSync(join(repo, "package.json"), pkg("unit && e2e"));
  writeFileSync(join(repo, "notes.txt"), "from main\n");
  git(repo, "add", ".");
  git(repo, "commit", "-qm", "main moves on");
  git(repo, "push", "-q", "origin", "main");
  git(repo, "checkout", "-q", "fix/login");
  git(repo, "remote", "set-url", "origin", URL);
  return { top, repo, origin, heads };
}

// One pull request as "gh pr list --json" gives it.
function pull(n: number, title: string, branch: string, sha: string, more: { labels?: string[]; mergeable?: string; conclusion?: string; lines?: number; review?: string } = {}) {
  return {
    number: n,
    title,
    url: `https://github.com/o/r/pull/${n}`,
    headRefName: branch,
    headRefOid: sha,
    baseRefName: "main",
    isCrossRepository: false,
    isDraft: false,
    labels: (more.labels ?? []).map((name) => ({ name })),
    mergeable: more.mergeable ?? "MERGEABLE",
    statusCheckRollup: [{ status: "COMPLETED", conclusion: more.conclusion ?? "SUCCESS", detailsUrl: "https://github.com/o/r/actions/runs/77/job/1" }],
    files: [{ path: "src/a.js", additions: more.lines ?? 12, deletions: 1 }],
    author: { login: "alice" },
    reviewDecision: more.review ?? "",
  };
}

const PATCH =
  "diff --git a/search.js b/search.js\nnew file mode 100644\nindex 0000000..1111111\n--- /dev/null\n+++ b/search.js\n@@ -0,0 +1 @@\n+export const search = (q) => q.trim();\n" +
  "diff --git a/README.md b/README.md\nindex 2222222..3333333 100644\n--- a/README.md\n+++ b/README.md\n@@ -1 +1,2 @@\n # r\n+Search with the box at the top.\n";

const claudeScenario = {
  stream: {
    steps: [
      { expect: { type: "user" }, timeout: 120 },
      { out: { type: "system", subtype: "init", permissionMode: "default", session_id: "$session" } },
      { out: { type: "assistant", session_id: "$session", message: { content: [{ type: "text", text: "Looking at the failed test." }] } } },
      { out: { type: "result", subtype: "success", is_error: false, stop_reason: "end_turn" } },
    ],
  },
};

test("GitHub pull requests: sign-in, list, review with a verdict and a merge, a failed job to the agent, the automatic poll", async () => {
  const { top, repo, origin, heads } = project();
  const fake = join(top, "fake-gh");
  mkdirSync(fake);
  const calls = () =>
    readFileSync(join(fake, "calls.jsonl"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => (JSON.parse(l) as { argv: string[] }).argv);
  const search = heads["feat/search"]!;
  const login = heads["fix/login"]!;
  const conflicting = "c".repeat(40);
  const listed = [
    pull(12, "Fix the login", "fix/login", login, { conclusion: "FAILURE" }),
    pull(13, "Add search", "feat/search", search),
    pull(14, "Refactor the store", "refactor/store", conflicting, { mergeable: "CONFLICTING", review: "CHANGES_REQUESTED", labels: ["needs-work"] }),
  ];
  const view13 = (comments: unknown[]) => ({
    ...pull(13, "Add search", "feat/search", search),
    body: "Adds a search box.\n\nCloses #9.",
    createdAt: "2026-12-18T10:00:00Z",
    updatedAt: "2026-12-18T11:00:00Z",
    comments,
  });
  const scenario: Record<string, unknown> = {
    "pr list": { stderr: "HTTP 401: Bad credentials (https://api.github.com/graphql)\n", exit: 1 },
    "api --hostname github.com user": { stdout: JSON.stringify({ login: "rev" }) },
    "api --hostname github.com repos/o/r": { stdout: JSON.stringify({ default_branch: "main" }) },
    [`api --hostname github.com repos/o/r/commits/${login}/check-runs?per_page=100`]: {
      stdout: JSON.stringify({ check_runs: [{ id: 31, name: "unit tests", conclusion: "failure", app: { slug: "github-actions" } }] }),
    },
    "api --hostname github.com repos/o/r/actions/jobs/31/logs": {
      stdout: "2026-12-18T10:00:00Z npm test\n2026-12-18T10:00:02Z FAIL login.test.js\n2026-12-18T10:00:02Z Error: expected false to be true\n",
    },
    "pr view 13": { stdout: JSON.stringify(view13([])) },
    "pr diff 13": { stdout: PATCH },
    "pr merge 13": { stdout: "" },
    // The open request of the checked-out branch, as Source Control and Landing ask for it.
    "pr view --json": { stdout: JSON.stringify({ url: "https://github.com/o/r/pull/12", number: 12, state: "OPEN", title: "Fix the login", isDraft: false }) },
    "pr view 12": { stdout: JSON.stringify({ ...pull(12, "Fix the login", "fix/login", login, { conclusion: "FAILURE" }), body: "Lets people in.", comments: [] }) },
    "pr diff 12": { stdout: "diff --git a/login.js b/login.js\nindex 1..2 100644\n--- a/login.js\n+++ b/login.js\n@@ -1 +1 @@\n-export const login = () => false;\n+export const login = () => true;\n" },
  };
  // Written whole and renamed: the fake reads it on every call, also while the test changes it.
  const write = () => {
    writeFileSync(join(fake, "scenario.json.tmp"), JSON.stringify(scenario));
    renameSync(join(fake, "scenario.json.tmp"), join(fake, "scenario.json"));
  };
  write();
  // Landing on this computer, which serves this repository as project "r".
  const landingState = join(top, "landing");
  mkdirSync(landingState);
  writeFileSync(join(landingState, "status.json"), JSON.stringify({ v: 1, mode: "local", generated_at: new Date().toISOString(), projects: [{ name: "r", forge: "github", target_branch: "main", queue: [], hotspots: [{ path: "README.md", pattern: "route_table", writes: 14 }] }] }));
  writeFileSync(join(top, "host.json"), JSON.stringify({ token: "cd".repeat(32), projects: [{ name: "r", forge: "github", target_branch: "main" }], lands: [] }));
  const host: ChildProcess = spawn(join(paths().source, "tests", "fakes", "corvex-host"), ["run", landingState, join(top, "host.json"), join(top, "host-log.jsonl")], { stdio: ["ignore", "pipe", "inherit"] });
  const hostUp = new Promise<void>((ready, failed) => {
    host.once("error", failed);
    host.stdout!.once("data", () => ready());
  });

  let app: App;
  try {
    await hostUp;
    app = await startApp({
    name: "forges-github",
    fakes: ["gh", "claude"],
    env: { SHELL: "/bin/bash", CORVEX_FAKE_GH: fake },
    home: { ".gitconfig": `[url "${join(top, "origin.git")}"]\n\tinsteadOf = ${URL}\n[user]\n\tname = e2e\n\temail = e2e@example.invalid\n` },
    data: { "queue/etc/corvex-host.toml": `state_dir = "${landingState}"\n` },
  });
  } catch (error) {
    host.kill("SIGTERM");
    rmSync(top, { recursive: true, force: true });
    throw error;
  }
  try {
    writeFileSync(join(app.root, "claude-scenario.json"), JSON.stringify(claudeScenario));
    // A chat session in the clone, which has fix/login checked out.
    await newSession(app, { agent: "Claude Code", folder: repo, facts: "Git repository on fix/login", shownAs: "chat" });
    await app.waitForElement("[data-testid=chat]");

    // Not signed in: said plainly, with the command that mends it.
    await palette(app, "Pull requests of this session's project");
    await app.waitForText("[data-testid=poll-problem]", "gh is not logged in (HTTP 401: Bad credentials");
    await app.waitForText("[data-testid=poll-problem]", 'Sign in with "gh auth login" in a terminal, then poll again.');
    await app.screenshot("not-signed-in");

    // Signed in: the list with each request's state.
    scenario["pr list"] = { stdout: JSON.stringify(listed) };
    write();
    await app.click("[data-testid=pull-requests] header button:last-child");
    await app.waitForElement("[data-testid=pull-requests] li[data-number='14']");
    expect(await app.find("[data-testid=poll-problem]")).toBeNull();
    await app.waitForText("[data-testid=signed-in]", "signed in as rev");
    const row = (n: number) => app.texts(`[data-testid=pull-requests] li[data-number='${n}']`).then((t) => t[0] ?? "");
    expect(await row(12)).toMatch(/#12.*Fix the login.*failed.*fix\/login.*main/s);
    expect(await row(13)).toMatch(/#13.*Add search.*green.*13 lines/s);
    expect(await row(14)).toMatch(/#14.*conflicts with its target/s);
    expect(await row(14)).toContain("changes asked");
    expect(await row(14)).toContain("needs-work");
    await app.screenshot("list");

    // The review of #13: its description and files; not accepted yet, so no merge.
    await app.click("[data-testid=pull-requests] li[data-number='13']");
    await app.waitForText(".pr-detail .description", "Adds a search box.");
    await app.waitForText(".pr-detail h3", "2 files changed");
    expect(await app.texts(".pr-file summary code")).toEqual(["search.js", "README.md"]);
    await app.waitForText(".pr-file .pl.add", "Search with the box at the top.");
    // Landing's hint beside the file many changes collide in.
    await app.waitForText(".pr-file [data-testid=hot-hint]", "It is a route table that many requests add to (changed 14 times). Land small");
    expect(await app.findAll(".pr-file [data-testid=hot-hint]")).toHaveLength(1);
    await app.waitForText("[data-testid=merge-block]", "Not ready to merge: not accepted yet.");
    expect(await app.execute<boolean>("return document.querySelector('[data-testid=merge]').disabled")).toBe(true);
    await app.screenshot("review");

    // Accept with a reason: the forge gets the verdict comment for this head.
    await app.type(".pr-detail input[aria-label=Reason]", "Reads well; the trim is tested.");
    await app.click("[data-testid=accept]");
    await app.waitForText(".pr-detail .scm-outcome.ok", "Your verdict was posted: accept.");
    const comment = calls().find((a) => a[0] === "pr" && a[1] === "comment");
    expect(comment).toEqual(["pr", "comment", "13", "-R", "o/r", "--body", `Review verdict: ACCEPT (head ${search})\n\nReason: Reads well; the trim is tested.`]);
    // The forge now holds it; read again, it counts and nothing blocks the merge.
    scenario["pr view 13"] = { stdout: JSON.stringify(view13([{ body: comment![6], author: { login: "rev" }, createdAt: "2026-12-18T12:00:00Z" }])) };
    write();
    await app.click("[data-testid=pull-requests] li[data-number='12']");
    await app.click("[data-testid=pull-requests] li[data-number='13']");
    await app.waitForText(".pr-detail .verdict", "Accepted by rev");
    await app.waitFor("the merge offered", () => app.execute<boolean>("return !document.querySelector('[data-testid=merge]').disabled"));
    // Or hand it to Landing on this computer, which follows it from there.
    await app.click("[data-testid=land]");
    await app.waitForText(".pr-detail .scm-outcome.ok", "Landing took #13 into r: follow it in Landing.");
    const lands = readFileSync(join(top, "host-log.jsonl"), "utf8").split("\n").filter((l) => l.includes('"POST"')).map((l) => JSON.parse((JSON.parse(l) as { body: string }).body) as unknown);
    expect(lands).toEqual([{ project: "r", number: 13, head_sha: search, task: "code:pr-13" }]);
    await app.execute("Array.from(document.querySelectorAll('.pr-detail button')).find((b) => b.textContent.trim() === 'Open Landing').click()");
    await app.waitForText(".followed li[data-number='13']", "Queued");
    await app.screenshot("landing");
    await app.execute("Array.from(document.querySelectorAll('.tab-title')).find((b) => b.textContent.includes('Pull requests')).click()");
    await app.click("[data-testid=merge]");
    await app.waitForText(".modal h2", "Merge #13?");
    await app.click(".modal-actions button.primary, .modal-actions button.danger");
    await app.waitForText(".pr-detail .scm-outcome.ok", "#13 was merged.");
    expect(calls().find((a) => a[0] === "pr" && a[1] === "merge")).toEqual(["pr", "merge", "13", "-R", "o/r", "--merge", "--match-head-commit", search, "--delete-branch"]);

    // The failed job of #12: its log tail, handed to the session on fix/login.
    await app.click("[data-testid=pull-requests] li[data-number='12']");
    await app.waitForText(".pr-detail .jobs summary", "unit tests");
    // What was answered for #13 stays with #13.
    expect(await app.find(".pr-detail .scm-outcome")).toBeNull();
    await app.waitForText(".pr-detail .pl.add", "export const login = () => true;");
    await app.waitForText(".pr-detail .jobs pre.log", "Error: expected false to be true");
    await app.screenshot("failed-job");
    await app.click("[data-testid=hand-to-agent]");
    await app.waitForText(".toast", "Handed the failed job to");
    await app.waitFor("the message in the agent's input", () =>
      readFileSync(join(app.root, "claude-log.jsonl"), "utf8")
        .split("\n")
        .filter((l) => l.includes('"in"'))
        .map((l) => JSON.parse(JSON.parse(l).in) as { type: string; message?: { content?: unknown } })
        .find((m) => m.type === "user" && typeof m.message?.content === "string")?.message?.content as string | undefined,
    ).then((text) => {
      expect(text).toContain('failed in job "unit tests"');
      expect(text).toContain("Error: expected false to be true");
      expect(text).toContain("fix it on fix/login and push");
    });

    // The automatic mode: #15 is accepted and green and is merged; #16 is
    // over the size cap and is refused; both are in the records.
    scenario["pr list"] = {
      stdout: JSON.stringify([
        listed[0],
        listed[2],
        pull(15, "Bump the parser", "deps/parser", "d".repeat(40), { labels: ["accepted"] }),
        pull(16, "Rewrite the router", "rewrite/router", "e".repeat(40), { labels: ["accepted"], lines: 520 }),
        pull(17, "Add notes", "clash/notes", heads["clash/notes"]!, { labels: ["accepted"], mergeable: "CONFLICTING" }),
        pull(18, "Lint in the tests", "deps/test", heads["deps/test"]!, { labels: ["accepted"], mergeable: "CONFLICTING" }),
      ]),
    };
    scenario["pr merge 15"] = { stdout: "" };
    write();
    await app.click("[data-testid=auto-poll]");
    await app.waitForText(".rec.merged", "Merged #15 Bump the parser.");
    await app.waitForText(".rec.size_refused", /Did not merge #16 Rewrite the router: 521 changed lines, over the cap of 400/);
    // Accepted requests that conflict are brought up to date on the origin where the test line allows.
    await app.waitForText(".rec.updated", "Brought #18 up to date with main, resolving package.json.");
    await app.waitForText(".rec.update_conflicts", "Could not bring #17 up to date: conflicts in notes.txt.");
    expect(git(origin, "rev-parse", "deps/test")).not.toBe(heads["deps/test"]);
    expect(git(origin, "show", "deps/test:package.json")).toContain("unit && e2e && lint");
    expect(git(origin, "rev-parse", "clash/notes")).toBe(heads["clash/notes"]);
    expect(calls().filter((a) => a[0] === "pr" && a[1] === "merge").map((a) => a[2])).toEqual(["13", "15"]);
    await app.waitForText("[data-testid=pull-requests] li[data-number='15'] .tone.ok", "merged");
    // The size is said once, by the poller's refusal.
    const blocked = await app.texts("[data-testid=pull-requests] li[data-number='16'] .warn");
    expect(blocked).toHaveLength(1);
    expect(blocked[0]!.match(/over the cap/g)).toHaveLength(1);
    await app.screenshot("auto");
    // The records stay with the project when its tab is closed and opened
    // again (the automatic mode off, so the poll then adds none).
    await app.click("[data-testid=auto-poll]");
    await app.click("button[aria-label='Close Pull requests: repo']");
    await app.waitFor("the tab closed", async () => (await app.find("[data-testid=pull-requests]")) === null);
    await app.click("button.tab-title");
    await palette(app, "Pull requests of this session's project");
    await app.waitForText(".rec.merged", "Merged #15 Bump the parser.");
    await app.waitForText(".rec.size_refused", "Did not merge #16");
    expect(await app.execute<boolean>("return document.querySelector('[data-testid=auto-poll]').checked")).toBe(false);
    expect(await app.findAll(".rec")).toHaveLength(4);

    // From the session itself: its branch's request lands at the pushed head.
    await app.execute("Array.from(document.querySelectorAll('.tab-title')).find((b) => b.textContent.includes('Claude Code')).click()");
    await palette(app, "Land this session's branch");
    await app.waitForText(".toast", "Landing took #12 from fix/login.");
    await app.waitForText(".followed li[data-number='12']", "Queued");
    const posted = readFileSync(join(top, "host-log.jsonl"), "utf8").split("\n").filter((l) => l.includes('"POST"')).map((l) => JSON.parse((JSON.parse(l) as { body: string }).body) as { task: string });
    expect(posted.at(-1)).toMatchObject({ project: "r", number: 12, head_sha: login });
    expect(posted.at(-1)!.task).toMatch(/^code:[A-Za-z0-9._-]+$/);
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  } finally {
    await app.stop();
    host.kill("SIGTERM");
    rmSync(top, { recursive: true, force: true });
  }
});
