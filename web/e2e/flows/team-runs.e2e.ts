// Work the team's cloud does, as a person meets it: a run started in the
// cloud asks for its cost to be confirmed first, then shows its events as
// they come and is stopped; a CI runner is refused for a malformed
// repository, then added with its token handed over on standard input only.
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, withApp } from "../harness/app";

const RUN = "run_0123456789abcdef";
const TOKEN = "AABBCCDDEEFFGGHHIIJJ1234";
const START = ["run", "--cloud", "-", "--json", "--detach", "--model-access", "balance", "--agent", "claude"];

const caps = {
  kind: "capabilities",
  commands: { run: ["list", "status", "events", "stop", "fetch"], "cloud.computer.runner": ["list", "add", "remove"], cloud: ["status"] },
};

function scene(app: App, s: { state: string; runners: number }): void {
  const runners = [{ id: "rn_1", name: "ci-1", forge: "github", target: "acme/app", labels: ["linux"], personal: true, token: "never-shown-token" }];
  if (s.runners > 1) runners.push({ id: "rn_2", name: "ci-2", forge: "github", target: "acme/app", labels: ["linux", "gpu"], personal: true, token: "" });
  app.scenario("cor-vex", {
    service: { capabilities: caps },
    cli: [
      { args: ["capabilities", "--json"], json: caps },
      { args: ["run", "list", "--json"], json: { kind: "run.list", runs: [{ id: "run_1111111111111111", state: "done", task: "Write the release notes", agent: "codex" }] } },
      {
        args: START,
        json: { kind: "error", error: { code: "confirmation_required", message: "Confirm the cost of this run.", details: { billing: "billed", usd_per_hour: 2, free_hours_left: 0.5, balance_usd: 14.5 } } },
        exit: 1,
      },
      { args: [...START, "--yes"], json: { kind: "run.ack", id: RUN, state: "starting" } },
      { args: ["run", "status", RUN, "--json"], json: { kind: "run.status", id: RUN, state: s.state, agent: "claude", computer: "big-box" } },
      { args: ["run", "events", RUN, "--json", "--limit", "500"], json: { kind: "run.events", events: [{ seq: 1, kind: "log", message: "cloning acme/app" }, { seq: 2, kind: "log", message: "running the login test" }] } },
      { args: ["run", "events", RUN, "--json", "--since", "2", "--limit", "500"], json: { kind: "run.events", events: [{ seq: 3, kind: "log", message: "the login test passes" }] } },
      { args: ["run", "stop", RUN, "--json"], json: { kind: "run.status", id: RUN, state: "stopped" } },
      { args: ["run", "fetch", RUN, "--json"], json: { kind: "run.status", id: RUN, state: "stopped", branch: "cloud/run-0123" } },
      { args: ["cloud", "computer", "runner", "remove", "rn_1", "--yes", "--json"], json: { kind: "cloud.runner.ack", removed: "rn_1" } },
      { args: ["cloud", "computer", "runner", "list", "--json"], json: { kind: "cloud.runners", available: true, runners } },
      {
        args: ["cloud", "computer", "runner", "add", "--github", "acme/app", "--name", "ci-2", "--label", "linux", "--label", "gpu", "--personal", "--token-stdin", "--yes", "--json"],
        json: { kind: "cloud.runner.ack", contract: "local-read/1", id: "rn_2", name: "ci-2" },
      },
    ],
  });
}

test("a cloud run confirmed for its cost, followed and stopped; a CI runner added", () =>
  withApp({ name: "team-runs", fakes: ["cor-vex"], home: { "app/README.md": "the project\n" } }, async (app) => {
    scene(app, { state: "running", runners: 1 });
    const project = join(app.home, "app");
    await app.click("[data-testid=team-side] .team-links button:nth-child(5)");
    await app.waitForElement("[data-testid=runs-view]");
    await app.waitForText("[data-testid=run-list] li", "Write the release notes");

    // A computer's name that cannot be one is refused before anything runs.
    await app.type("input[aria-label='Run project folder']", project);
    await app.type("input[aria-label='Cloud computer']", "Big Box");
    await app.type("textarea[aria-label='Run task']", "Fix the flaky login test");
    await app.click("[data-testid=run-start] button.primary");
    await app.waitForText("[data-testid=run-start-error]", "That is not a computer's name.");
    expect(app.fakeLog("cor-vex").some((e) => e.type === "cli" && (e.argv as string[])[0] === "run" && (e.argv as string[])[1] === "--cloud")).toBe(false);
    await app.execute("const i = document.querySelector(\"input[aria-label='Cloud computer']\"); i.value = ''; i.dispatchEvent(new Event('input', { bubbles: true }))");
    await app.execute("const t = document.querySelector(\"textarea[aria-label='Run task']\"); t.value = ''; t.dispatchEvent(new Event('input', { bubbles: true }))");

    // The start asks for the cost first; the run starts once it is confirmed.
    await app.execute("const s = document.querySelector(\"select[aria-label='Model access']\"); s.value = 'balance'; s.dispatchEvent(new Event('change', { bubbles: true }))");
    await app.type("textarea[aria-label='Run task']", "Fix the flaky login test");
    await app.click("[data-testid=run-start] button.primary");
    await app.waitForText(".modal h2", "Start this run in the cloud?");
    expect(await app.texts(".modal p")).toEqual(["This run costs $2.00 an hour on a cloud computer.", "0.5 hours of free time left first.", "Your team's balance is $14.50."]);
    await app.screenshot("cost");
    await app.click(".modal button.primary");
    await app.waitForText("[data-testid=run-detail] strong", "Fix the flaky login test");
    await app.waitForText("[data-testid=run-state]", "running");
    await app.waitForText("[data-testid=run-detail] .facts-list dd", "big-box");
    // The next page of events comes from where the last one ended.
    await app.waitForText("[data-testid=run-events] li", "the login test passes", 45_000);
    expect((await app.texts("[data-testid=run-events] li .pre")).slice(0, 3)).toEqual(["cloning acme/app", "running the login test", "the login test passes"]);
    const starts = app.fakeLog("cor-vex").filter((e) => e.type === "cli" && Array.isArray(e.argv) && e.argv[0] === "run" && e.argv[1] === "--cloud");
    expect(starts.map((e) => (e.argv as string[]).includes("--yes"))).toEqual([false, true]);
    expect(starts.map((e) => [e.stdin, e.cwd])).toEqual([
      ["Fix the flaky login test", project],
      ["Fix the flaky login test", project],
    ]);
    await app.screenshot("run");

    // Stopping asks first; the run then shows as stopped.
    scene(app, { state: "stopped", runners: 1 });
    await app.click("[data-testid=run-detail] button.danger");
    await app.waitForText(".modal h2", "Stop this run?");
    await app.click(".modal button.danger");
    await app.waitForText("[data-testid=run-state]", "stopped");
    await app.waitForText("[data-testid=run-list] li", /stopped\s*Fix the flaky login test/);
    // Its work comes to this computer with a fetch, which says where.
    await app.click("[data-testid=run-detail] .card-head button:not(.danger)");
    await app.waitForText(".toast", "The run's work was fetched into cloud/run-0123.");

    // Runners: the list, a refused add, then an add with its token on standard input.
    await app.waitForText("[data-testid=runner-list] li", /ci-1.*acme\/app · linux · on personal/s);
    expect((await app.texts("[data-testid=runner-list]")).join("")).not.toContain("never-shown-token");
    await app.type("input[aria-label='Runner target']", "acme");
    await app.type("input[aria-label='Registration token']", TOKEN);
    await app.click("[data-testid=runner-add] button.primary");
    await app.waitForText("[data-testid=runner-error]", "Enter the GitHub repository as owner/repo.");
    await app.type("input[aria-label='Runner target']", "/app");
    await app.type("input[aria-label='Runner name']", "ci-2");
    await app.type("input[aria-label='Runner labels']", "linux, gpu");
    scene(app, { state: "stopped", runners: 2 });
    await app.click("[data-testid=runner-add] button.primary");
    await app.waitForText("[data-testid=runner-list] li", /ci-2.*linux, gpu/s);
    expect(await app.execute<string>("return document.querySelector(\"input[aria-label='Registration token']\").value")).toBe("");
    // Removing asks first.
    await app.click("[data-testid=runner-list] li:nth-child(1) button.danger");
    await app.waitForText(".modal h2", "Remove the runner ci-1?");
    await app.click(".modal button.danger");
    await app.waitForText(".toast", "The runner was removed.");
    const adds = app.fakeLog("cor-vex").filter((e) => e.type === "cli" && Array.isArray(e.argv) && (e.argv as string[]).slice(0, 4).join(" ") === "cloud computer runner add");
    expect(adds).toHaveLength(1);
    expect(adds[0]!.stdin).toBe(`${TOKEN}\n`);
    expect(JSON.stringify(adds[0]!.argv)).not.toContain(TOKEN);
    await app.screenshot("runners");
  }));
