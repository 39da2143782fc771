// Shared tasks as a person meets them: the team's list of a project, a
// proposal sent to the team, and accepting a proposed task while the team's
// cloud rate-limits this computer: the action waits with a countdown, is
// sent again by itself, and the list then shows the task as the team holds it.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";

function board(app: App, fiveIs: string): void {
  app.scenario("cor-vex", boardDoc(fiveIs));
}

const caps = { kind: "capabilities", routes: [], kinds: ["task.trace"], commands: { run: ["list", "status", "events", "stop", "fetch"], "cloud.plan": ["updates", "release", "publish"], "cloud.tasks": ["priority"] } };

const VAULT = "0123456789abcdef0123456789abcdef";

const PLAN = "plan_0123456789ab";
const planUpdates = {
  contract: "local-read/1",
  kind: "cloud.plan.updates",
  project_root: "app",
  plans: [{ id: PLAN, title: "API", version: 3, goal: "Ship the API" }],
  offers: [{ plan_id: PLAN, release_id: "a".repeat(64), version: 3, agent_id: "a1", slot: "api", goal: "Ship the API", brief: "Write the handlers" }],
};

function boardDoc(fiveIs: string) {
  const ack = { contract: "local-read/1", kind: "tasks.ack", change: { state: "open" } };
  const scenario = {
    tasks: {
      vault: "team/app",
      shared: [
        {
          number: 5,
          state: fiveIs,
          title: "Fix the flaky login test",
          priority: "high",
          labels: ["ci"],
          goal: "The login test passes 100 runs in a row.",
          updates: [{ at: "09:40", by: "coder-1", summary: "Found the race in the session wait." }],
          claims: [{ agent: "coder-1", instance: "laptop", at: "09:00", released_at: "09:45", released_reason: "handed over" }],
          result: { summary: "The wait now polls the page.", outcome: "done", evidence: [{ kind: "commit", ref: "abc123" }], agent: "coder-1" },
          verification: { verdict: "reject", by: "reviewer", reason: "Still fails on CI." },
        },
        { number: 6, state: "open", title: "Write the release notes", claimed_by: { label: "writer-agent" } },
      ],
      local: [{ number: 1, state: "open", title: "Tidy the scripts folder" }],
    },
    // This Corvex runs agents in the cloud too (its service and its command line say the same).
    service: { capabilities: caps },
    cli: [
      { args: ["capabilities", "--json"], json: caps },
      { args: ["cloud", "plan", "updates", "--json"], match: "prefix", json: planUpdates },
      { args: ["cloud", "plan", "release", "--json"], json: { ok: true, released: true } },
      { args: ["cloud", "plan", "publish", "--json"], json: { ok: true, plan_id: "plan_fedcba987654", version: 1, content_sha256: "b".repeat(64) } },
      { args: ["run", "list", "--json"], json: { kind: "run.list", runs: [] } },
      { args: ["task", "trace", "5", "--json"], json: { contract: "local-read/1", kind: "task.trace", number: 5, events: [{ at: "10:02", what: "checked out in app" }] } },
      // The first send is rate-limited for a second; the retry is taken.
      { args: ["tasks", "decide", "5", "--accept", "--json"], stderr: "HTTP 429 Too Many Requests; retry in 1\n", exit: 1, then: [{ json: ack }] },
      // A refusal of task pickup's table, with what to do next.
      { args: ["tasks", "stop", "6"], match: "prefix", stderr: "error: worker mode is paused\n", exit: 1 },
      { args: ["cloud", "worker", "status"], stdout: "Worker mode: not opted in\nOpted in: 0 vaults\nTasks today: 2 of 10\n" },
      {
        args: ["cloud", "worker", "status", "--json"],
        json: { capabilities: { worker_on: true }, turn_on: { body: { vaults: [VAULT], daily_budget: { tasks: 4 }, prev_optin_id: null }, vaults: [{ vault_id: VAULT, name: "Team app" }] } },
      },
    ],
  };
  return scenario;
}

test("the team's tasks: accept one through the retry queue, propose another", () =>
  // The board is there from the start: what Corvex offers is read once.
  withApp({ name: "team-tasks", fakes: ["cor-vex", "claude"], scenarios: { "cor-vex": boardDoc("proposed") }, home: { "app/README.md": "the project\n" } }, async (app) => {
    const project = join(app.home, "app");
    await app.click("[data-testid=team-side] .team-links button:nth-child(3)");
    await app.waitForElement("[data-testid=tasks-view]");
    await app.waitForText("[data-testid=tasks-view] .pad", "Open a session in a project, or add a project, to see its tasks.");
    await app.click("[data-testid=tasks-view] header button.ghost");
    await app.type("input[aria-label='Project folder']", project);
    await app.type("input[aria-label='Project folder']", Key.Enter);

    await app.waitForText("[data-testid=tasks-team] h3", /team\/app/);
    expect(await app.texts("[data-testid=tasks-team] .task-open .grow")).toEqual(["Fix the flaky login test", "Write the release notes"]);
    await app.waitForText("[data-testid=tasks-local] .task-open .grow", "Tidy the scripts folder");
    expect(await app.texts("[data-testid=task-5] .badge.label")).toEqual(["ci"]);

    // The team holds #5 as open once the decision is taken.
    board(app, "open");
    await app.click("[data-testid=task-5] .task-open");
    await app.waitForText("[data-testid=task-detail] h3", "#5 Fix the flaky login test");
    await app.click("[data-testid=task-5] .task-actions button:nth-child(1)");
    await app.waitForText("[data-testid=task-5] [data-testid=task-retry]", /Rate-limited: (tries again in \d s|trying again now…)/);
    await app.screenshot("queued");
    await app.waitForText("[data-testid=task-5] [data-testid=task-said]", "Accepted", 60_000);
    await app.waitForText("[data-testid=task-5] [data-testid=task-state]", "open");
    expect(await app.find("[data-testid=task-5] [data-testid=task-retry]")).toBeNull();
    await app.screenshot("accepted");
    const runs = readFileSync(join(app.root, "cor-vex-log.jsonl"), "utf8")
      .split("\n")
      .filter((l) => l.includes('"decide"'));
    expect(runs.length).toBe(2);

    // A proposal without what done looks like is not sent.
    await app.type("input[aria-label='Task title']", "Speed up the test suite");
    await app.click("[data-testid=propose] button.primary");
    await app.waitForText("[data-testid=propose] .error", "A task needs a title and what done looks like.");
    await app.type("textarea[aria-label='Done when']", "The suite runs in under five minutes.");
    await app.click("[data-testid=propose] button.primary");
    await app.waitForText(".toast span", "Proposed: Speed up the test suite");
    const proposed = readFileSync(join(app.root, "cor-vex-log.jsonl"), "utf8");
    expect(proposed).toContain(JSON.stringify("Speed up the test suite"));
    // The task's detail is long now: its toast would lie over the plans below.
    await app.click(".toast button[aria-label=Dismiss]");

    // What Corvex on this computer recorded of the task, read when asked.
    await app.click("[data-testid=task-trace] button");
    await app.waitForText("[data-testid=task-trace] li:last-child", "10:02 · checked out in app");
    expect(await app.texts("[data-testid=task-trace] li")).toEqual(["number: 5", "10:02 · checked out in app"]);

    // A plan's directive is released with its whole reference, and a new
    // plan is published under a key of the form the companion checks.
    await app.waitForText("[data-testid=plans] .offer", /for a1: Ship the API/);
    await app.click("[data-testid=plans] .offer button");
    await app.click(".modal-actions button.primary");
    await app.waitForText(".toast span", "Released to a1.");
    const cli = (): { argv: string[]; stdin: string }[] =>
      readFileSync(join(app.root, "cor-vex-log.jsonl"), "utf8")
        .split("\n")
        .filter((l) => l.includes('"type": "cli"') || l.includes('"type":"cli"'))
        .map((l) => JSON.parse(l) as { argv: string[]; stdin: string });
    const released = cli().filter((r) => r.argv.join(" ") === "cloud plan release --json");
    expect(released.length).toBe(1);
    expect(JSON.parse(released[0]!.stdin)).toMatchObject({ release_id: "a".repeat(64), version: 3, goal: "Ship the API", brief: "Write the handlers" });
    await app.click("[data-testid=plans] .card-head button.ghost");
    await app.type("input[aria-label='Plan title']", "Docs");
    await app.type("textarea[aria-label='Plan goal']", "Write the docs");
    await app.type("input[aria-label='Slot']", "writer");
    await app.type("input[aria-label='Role']", "docs");
    await app.type("textarea[aria-label='Brief']", "Write the user guide");
    await app.click("[data-testid=plans] .propose button.primary");
    await app.waitForText(".toast span", "Published: Docs");
    const published = cli().filter((r) => r.argv.join(" ") === "cloud plan publish --json");
    expect(published.length).toBe(1);
    const request = JSON.parse(published[0]!.stdin) as { idempotency_key: string; body: unknown };
    expect(request.idempotency_key).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    // Every key typed reached its field: a row drawn anew mid-word would keep one letter.
    expect(request.body).toMatchObject({ title: "Docs", goal: "Write the docs", sessions: [{ slot: "writer", role: "docs", brief: "Write the user guide" }] });

    // A decision draft is made with its id line, and an edit is kept as a
    // new draft beside it: the first one stays as it was.
    await app.click("[data-testid=team-side] .team-links button:nth-child(1)");
    await app.waitForElement("[data-testid=decisions]");
    await app.type("input[aria-label='New draft id']", "use-sqlite");
    await app.click("[data-testid=decisions] .decisions > .row button");
    const drafts = join(project, ".corvex", "decisions", "drafts");
    await app.waitFor("the new draft's file", () => existsSync(join(drafts, "dec-use-sqlite.toml")) || null);
    expect(readFileSync(join(drafts, "dec-use-sqlite.toml"), "utf8").split("\n")[0]).toBe('id = "dec-use-sqlite"');
    await app.waitForElement("textarea[aria-label='Draft dec-use-sqlite']");
    await app.type("textarea[aria-label='Draft dec-use-sqlite']", 'title = "SQLite for the cache"\n');
    await app.click("[data-testid=decisions] .draft .row button");
    await app.waitForText(".toast span", "Draft saved as .corvex/decisions/drafts/dec-use-sqlite-2.toml.");
    const edited = readFileSync(join(drafts, "dec-use-sqlite-2.toml"), "utf8");
    expect(edited).toContain('id = "dec-use-sqlite-2"');
    expect(edited).toContain('title = "SQLite for the cache"');
    expect(readFileSync(join(drafts, "dec-use-sqlite.toml"), "utf8")).not.toContain("SQLite for the cache");
    await app.click("[data-testid=team-side] .team-links button:nth-child(3)");
    await app.click("[data-testid=task-5] .task-open");
    await app.waitForText("[data-testid=task-detail] h3", "#5 Fix the flaky login test");

    // A task can be handed to an agent on a cloud computer: the run's form opens with its brief and project.
    await app.click("[data-testid=task-detail] .row button:nth-child(2)");
    await app.waitForElement("[data-testid=runs-view]");
    await app.waitFor("the run's form to hold the task", () =>
      app.execute<boolean>("return document.querySelector(\"textarea[aria-label='Run task']\")?.value === arguments[0]", ["Task #5: Fix the flaky login test\nGoal: The login test passes 100 runs in a row."]),
    );
    expect(await app.execute<string>("return document.querySelector(\"select[aria-label='Run project folder']\").value")).toBe(project);
    await app.screenshot("run-from-task");

    // Back on the task: its updates, result, verification and claims in words.
    await app.click("[data-testid=team-side] .team-links button:nth-child(3)");
    await app.click("[data-testid=task-5] .task-open");
    await app.waitForText("[data-testid=task-update]", "09:40 coder-1 Found the race in the session wait.");
    await app.waitForText("[data-testid=task-result]", /Outcome: done · by coder-1[\s\S]*The wait now polls the page\.[\s\S]*1 piece of evidence[\s\S]*commit: abc123/);
    expect(await app.texts("[data-testid=task-verification] p")).toEqual(["Rejected by reviewer · Still fails on CI."]);
    expect(await app.texts("[data-testid=task-claims] li")).toEqual(["coder-1 on laptop · claimed 09:00 · released 09:45: handed over"]);
    // The priorities offered are the ones Corvex names.
    expect(await app.texts("[data-testid=task-priority] select option")).toEqual(["high", "normal"]);

    // A refused action says what to do next.
    // The list's rows are drawn afresh when it is read again: click in one step.
    await app.waitForElement("[data-testid=task-6] .task-actions button");
    await app.execute("document.querySelector('[data-testid=task-6] .task-actions button').click()");
    await app.click(".modal-actions button.danger");
    await app.waitForText("[data-testid=task-6] [data-testid=task-said]", "Task pickup is paused on this computer, so agents cannot claim tasks. A person resumes it with Resume on this computer on the Tasks page; an agent cannot.");

    // The earlier steps' toasts would lie over the cards below.
    await app.execute("document.querySelectorAll('.toast button[aria-label=Dismiss]').forEach((b) => b.click())");
    await app.waitFor("the toasts to go", async () => ((await app.find(".toast")) ? null : true));
    // Task pickup's card in words, and turning it on: the plan's vault and budget, then the signed send.
    await app.waitForText("[data-testid=worker-headline]", "Task pickup is off on this computer, so agents cannot claim tasks.");
    await app.waitForText("[data-testid=worker-counts]", "Covers 0 vaults · 2 of 10 tasks today");
    await app.click("[data-testid=worker] .row button");
    await app.waitForText("[data-testid=worker-turn-on] label", /Team app/);
    expect(await app.execute<string>("return document.querySelector(\"input[aria-label='Tasks a day']\").value")).toBe("4");
    await app.click("[data-testid=worker-turn-on] button.primary");
    // No team is linked in this set-up, so the signed turn-on is refused with its sentence.
    await app.waitForText("[data-testid=worker-turn-on-said]", "This computer is not connected to a team, so task pickup was not turned on.");
    await app.screenshot("turn-on");

    // A task kept on this computer only is proposed through the local form.
    await app.type("input[aria-label='Task title']", "Clean the build folder");
    await app.type("textarea[aria-label='Done when']", "No stale files are left.");
    await app.click("input[aria-label='Keep it on this computer']");
    await app.click("[data-testid=propose] button.primary");
    await app.waitForText(".toast span", "Proposed: Clean the build folder");
    const localRun = cli().find((r) => r.argv.includes("Clean the build folder"));
    expect(localRun?.argv.slice(0, 2)).toEqual(["tasks", "propose"]);

    // A session starts on the task with its brief.
    await app.click("[data-testid=task-5] .task-open");
    await app.click("[data-testid=task-detail] .row button:nth-child(1)");
    await app.waitForText(".toast span", "Started Task #5 · Fix the flaky login test on task #5.");
    const claudeLog = join(app.root, "claude-log.jsonl");
    await app.waitFor("the session's agent to get the brief", () => {
      const text = existsSync(claudeLog) ? readFileSync(claudeLog, "utf8") : "";
      if (text.includes("Task #5: Fix the flaky login test") && text.includes("Goal: The login test passes 100 runs in a row.")) return true;
      throw new Error(text.slice(-1500) || "no claude log");
    });
    expect(await app.find("[data-testid=task-start-said]")).toBeNull();

  }));
