// Shared tasks as a person meets them: the team's list of a project, a
// proposal sent to the team, and accepting a proposed task while the team's
// cloud rate-limits this computer: the action waits with a countdown, is
// sent again by itself, and the list then shows the task as the team holds it.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";

function board(app: App, fiveIs: string): void {
  app.scenario("cor-vex", boardDoc(fiveIs));
}

const caps = { kind: "capabilities", kinds: ["task.trace"], commands: { run: ["list", "status", "events", "stop", "fetch"] } };

function boardDoc(fiveIs: string) {
  const ack = { contract: "local-read/1", kind: "tasks.ack", change: { state: "open" } };
  const scenario = {
    tasks: {
      vault: "team/app",
      shared: [
        { number: 5, state: fiveIs, title: "Fix the flaky login test", priority: "high", labels: ["ci"], goal: "The login test passes 100 runs in a row." },
        { number: 6, state: "open", title: "Write the release notes", claimed_by: { label: "writer-agent" } },
      ],
      local: [{ number: 1, state: "open", title: "Tidy the scripts folder" }],
    },
    // This Corvex runs agents in the cloud too (its service and its command line say the same).
    service: { capabilities: caps },
    cli: [
      { args: ["capabilities", "--json"], json: caps },
      { args: ["run", "list", "--json"], json: { kind: "run.list", runs: [] } },
      { args: ["task", "trace", "5", "--json"], json: { contract: "local-read/1", kind: "task.trace", number: 5, events: [{ at: "10:02", what: "checked out in app" }] } },
      // The first send is rate-limited for a second; the retry is taken.
      { args: ["tasks", "decide", "5", "--accept", "--json"], stderr: "HTTP 429 Too Many Requests; retry in 1\n", exit: 1, then: [{ json: ack }] },
    ],
  };
  return scenario;
}

test("the team's tasks: accept one through the retry queue, propose another", () =>
  // The board is there from the start: what Corvex offers is read once.
  withApp({ name: "team-tasks", fakes: ["cor-vex"], scenarios: { "cor-vex": boardDoc("proposed") }, home: { "app/README.md": "the project\n" } }, async (app) => {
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

    // What Corvex on this computer recorded of the task, read when asked.
    await app.click("[data-testid=task-trace] button");
    await app.waitForText("[data-testid=task-trace] li:last-child", "10:02 · checked out in app");
    expect(await app.texts("[data-testid=task-trace] li")).toEqual(["number: 5", "10:02 · checked out in app"]);

    // A task can be handed to an agent on a cloud computer: the run's form opens with its brief and project.
    await app.click("[data-testid=task-detail] .row button:nth-child(2)");
    await app.waitForElement("[data-testid=runs-view]");
    await app.waitFor("the run's form to hold the task", () =>
      app.execute<boolean>("return document.querySelector(\"textarea[aria-label='Run task']\")?.value === arguments[0]", ["Task #5: Fix the flaky login test\nGoal: The login test passes 100 runs in a row."]),
    );
    expect(await app.execute<string>("return document.querySelector(\"select[aria-label='Run project folder']\").value")).toBe(project);
    await app.screenshot("run-from-task");

  }));
