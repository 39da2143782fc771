// The team's cloud as a person meets it: signing in shows the companion's
// own steps (the page to open, the code) and ends linked; a team stop with
// its reason holds on this computer and across the team's cloud and shows
// in every view; releasing it asks for the team's name typed out.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, withApp } from "../harness/app";

const SIGNIN_LINES = [
  { event: "hello" },
  { event: "waiting", verification_uri: "https://corvex.example.com/device", user_code: "WXYZ-1234" },
  { event: "connected" },
];

function status(connected: boolean) {
  return connected
    ? { connected: true, available: true, org: { name: "Acme Robotics", slug: "acme" }, org_slug: "acme", role: "lead", user: { display_name: "Pat Lee", email: "pat@example.com" }, instance: { label: "e2e box", id: "11111111-2222-4333-8444-555555555555" }, web_url: "https://corvex.example.com", url: "https://corvex.example.com", metrics_v2: { sharing: { state: "off" } } }
    : { connected: false, available: true };
}

// `teamStop` is the status document's stop block; `live` replaces the live
// stop answer and `stopAnswer` the companion's answer to a stop.
function scene(app: App, s: { connected: boolean; stopped: boolean; teamStop?: unknown; live?: unknown; stopAnswer?: unknown }): void {
  const stop = s.live ?? { stopped: s.stopped, since: "2026-12-19T09:00:00Z", by: "Pat Lee", reason: s.stopped ? "Bad deploy: hold all merges" : null, generation: 3 };
  const scenario = {
    cli: [
      // The sign-in answers once the test opens the gate (the person approved).
      { args: ["cloud", "connect", "--json", "--no-browser"], match: "prefix", await_file: join(app.root, "approved"), stdout: SIGNIN_LINES.map((l) => JSON.stringify(l)).join("\n") + "\n", exit: 0 },
      { args: ["cloud", "status", "--json"], json: s.teamStop === undefined ? status(s.connected) : { ...status(s.connected), team_stop: s.teamStop } },
      // The text form names the project's vault (every folder here is that project).
      { args: ["cloud", "status"], stdout: s.connected ? "Project: app → team/app (shared)\nCapture gate: 12 considered, 9 captured, rejected: duplicate 2, too short 1\n" : "" },
      // The first change is not confirmed (the companion kept its value); the second is.
      { args: ["config", "set", "cloud.metrics_upload", "true"], stdout: "cloud.metrics_upload is already set to false — unchanged.\n", then: [{ stdout: "Updated cloud.metrics_upload = true\n" }] },
      { args: ["cloud", "stop", "--status", "--json"], json: stop },
      { args: ["cloud", "stop"], match: "prefix", json: s.stopAnswer ?? { ok: true, since: "2026-12-19T09:00:00Z", generation: 4 } },
    ],
  };
  writeFileSync(join(app.root, "cor-vex-scenario.json"), JSON.stringify(scenario));
}

// The stop card's buttons are off while a stop or a release is still being read back.
async function stopCardClick(app: App, button: string): Promise<void> {
  await app.waitFor(`${button} to be on`, () => app.execute<boolean>(`const b = document.querySelector("${button}"); return !!b && !b.disabled`));
  await app.click(button);
}

const refreshStop = (app: App) => stopCardClick(app, "[data-testid=team-stop] header button.ghost");

async function openTeam(app: App): Promise<void> {
  await app.click("[data-testid=team-side] .team-links button:nth-child(1)");
  await app.waitForElement("[data-testid=team-view]");
}

test("sign in with the companion's steps, then stop and release the team everywhere", () =>
  withApp({ name: "team-cloud", fakes: ["cor-vex", "xdg-open"], home: { "app/README.md": "the project\n" } }, async (app) => {
    scene(app, { connected: false, stopped: false });
    await openTeam(app);
    await app.waitForText("[data-testid=status-card] .badge", "not linked");
    // The card's refresh reads the status afresh, not from Corvex's cache.
    const statusRuns = () => app.fakeLog("cor-vex").filter((e) => e.type === "cli" && (e.argv as string[]).join(" ") === "cloud status --json").length;
    const runsBefore = statusRuns();
    await app.click("[data-testid=status-card] button[aria-label=Refresh]");
    await app.waitFor("a fresh read of the status", () => statusRuns() > runsBefore);

    await app.click("[data-testid=signin-start]");
    await app.waitForText(".signin-steps .step", "Starting the sign-in…");
    await app.waitForElement("[data-testid=signin-cancel]");
    // The person approves: the companion is signed in from here on.
    scene(app, { connected: true, stopped: false });
    writeFileSync(join(app.root, "approved"), "");
    await app.waitForText(".signin-steps .step", "Waiting for you to approve this computer in your browser.");
    const code = await app.waitForText(".signin-code", "WXYZ-1234");
    expect(code).toBe("WXYZ-1234");
    expect(await app.texts(".signin-steps .step button.link")).toEqual(["Open https://corvex.example.com/device"]);
    await app.waitForText(".signin-steps .step.done", "You are signed in.");
    await app.waitForText("[data-testid=status-card] .badge", "linked");
    await app.waitForText("[data-testid=status-card] .facts-list dd", /Acme Robotics \(acme\)/);
    // Availability, address and when the card was read, as sentences beside the team.
    await app.waitForText("[data-testid=status-card] .facts-list dd", "https://corvex.example.com");
    const facts = await app.texts("[data-testid=status-card] .facts-list dt");
    expect(facts).toEqual(expect.arrayContaining(["Cloud", "Address", "Read"]));
    const said = await app.texts("[data-testid=status-card] .facts-list dd");
    expect(said).toContain("available");
    expect(said).toContain("12 items considered: 9 captured, 3 rejected (duplicate 2, too short 1)");
    await app.screenshot("signed-in");

    // Host metrics: a change Corvex does not confirm is told, and the box shows what Corvex holds.
    const metrics = "input[aria-label='Upload host metrics']";
    const checked = () => app.execute<boolean>(`return document.querySelector("${metrics}").checked`);
    expect(await checked()).toBe(false);
    await app.click(metrics);
    await app.waitForText("[data-testid=metrics-upload] .error", "Corvex did not change host metrics on this computer.");
    expect(await checked()).toBe(false);
    await app.click(metrics);
    await app.waitForText(".toast", "This computer uploads its host metrics to the team.");
    expect(await checked()).toBe(true);
    expect(await app.find("[data-testid=metrics-upload] .error")).toBeNull();
    const sets = app.fakeLog("cor-vex").filter((e) => e.type === "cli" && (e.argv as string[]).join(" ") === "config set cloud.metrics_upload true");
    expect(sets).toHaveLength(2);

    // A project's shared vault is proven for this team's cloud, and then says so.
    await app.click("[data-testid=team-view] .team-section header button.ghost");
    await app.type("input[aria-label='Project folder']", join(app.home, "app"));
    await app.click("[data-testid=team-view] .team-section header button:not(.ghost)");
    await app.waitForText("[data-testid=vault-proof]", "Not yet proven for the team's cloud you are signed in to.");
    await app.click("[data-testid=vault-proof] button");
    await app.waitForText("[data-testid=vault-proof]", "Proven for https://corvex.example.com.");
    expect(await app.find("[data-testid=vault-proof] button")).toBeNull();
    await app.screenshot("vault-proven");

    // The team's page asks to consent to a sharing request: Corvex is asked in a terminal; an id it did not make is refused.
    await app.type("input[aria-label='Sharing request']", "cns_NOT-ONE");
    await app.click("[data-testid=share-consent] button");
    await app.waitForText("[data-testid=share-consent] .error", "Not a sharing request Corvex made. Nothing was started.");
    // What was refused stays in the field to be corrected: replaced here.
    await app.execute("const i = document.querySelector(\"input[aria-label='Sharing request']\"); i.value = ''; i.dispatchEvent(new Event('input', { bubbles: true }))");
    await app.type("input[aria-label='Sharing request']", "cns_abcdefghijkl2345");
    await app.click("[data-testid=share-consent] button");
    await app.waitFor("the consent to reach Corvex", () => app.fakeLog("cor-vex").some((e) => e.type === "cli" && (e.argv as string[]).join(" ") === "cloud consent --web cns_abcdefghijkl2345"));
    await app.click("[data-testid=team-side] .team-links button:nth-child(1)");

    // A stop without a reason is not sent.
    await app.click("[data-testid=team-stop] button.danger");
    await app.waitForText("[data-testid=team-stop] .error", "Say why the team stops: every agent and person sees it.");
    await app.type("input[aria-label='Reason for the stop']", "Bad deploy: hold all merges");
    await app.click("[data-testid=team-stop] button.danger");
    await app.waitForText(".modal h2", "Stop the team?");
    scene(app, { connected: true, stopped: true });
    await app.click(".modal button.danger");
    await app.waitForText("[data-testid=stop-local]", /stopped since .*“Bad deploy: hold all merges”/);
    await app.waitForText("[data-testid=stop-cloud]", /stopped since 2026-12-19T09:00:00Z by Pat Lee: “Bad deploy: hold all merges”/);
    await app.waitForText("[data-testid=stop-cloud-said]", "The team's cloud confirmed it.");
    await app.waitForText("[data-testid=stop-banner]", /Team stopped\s*Bad deploy: hold all merges/);
    await app.screenshot("stopped");
    // The companion was asked with the reason.
    const log = readFileSync(join(app.root, "cor-vex-log.jsonl"), "utf8");
    expect(log).toContain(JSON.stringify("--reason=Bad deploy: hold all merges"));

    // Another view: the banner stays in the sidebar.
    await app.click("[data-testid=team-side] .team-links button:nth-child(4)");
    await app.waitForElement("[data-testid=usage-view]");
    expect(await app.texts("[data-testid=stop-banner] strong")).toEqual(["Team stopped"]);

    // Releasing asks for the team's name; the button stays off until it is typed.
    await app.click("[data-testid=stop-banner]");
    await app.click("[data-testid=team-stop] button.primary");
    await app.waitForText(".modal h2", "Release the team stop?");
    const release = await app.waitForElement(".modal button.danger");
    expect(await app.execute<boolean>("return arguments[0].disabled", [release])).toBe(true);
    await app.type("input[aria-label=Confirmation]", "acm");
    expect(await app.execute<boolean>("return arguments[0].disabled", [release])).toBe(true);
    await app.type("input[aria-label=Confirmation]", "e");
    await app.waitFor("the release to be allowed", () => app.execute<boolean>("return !arguments[0].disabled", [release]));
    await app.screenshot("release-typed");
    scene(app, { connected: true, stopped: false });
    await app.click(release);
    await app.waitFor("the banner to go", async () => (await app.find("[data-testid=stop-banner]")) === null);
    await app.waitForText("[data-testid=stop-local]", "running");
    await app.waitForText("[data-testid=stop-cloud]", "running");
    const after = readFileSync(join(app.root, "cor-vex-log.jsonl"), "utf8");
    expect(after).toContain(JSON.stringify("--confirm=acme"));

    // Stale word of the cloud's stop is not "not stopped", and a person the team does not let
    // stop or release its cloud stops only this computer: the cloud is not asked.
    const cloudStops = () => app.fakeLog("cor-vex").filter((e) => e.type === "cli" && (e.argv as string[])[1] === "stop" && (e.argv as string[])[2] !== "--status").length;
    const stopsBefore = cloudStops();
    scene(app, { connected: true, stopped: false, live: { stopped: null }, teamStop: { active: false, cache: "fresh", age_s: 5000, may_stop: false, may_release: false } });
    await refreshStop(app);
    await app.waitForText("[data-testid=stop-cloud]", "not known: Corvex has no fresh word from the team's cloud");
    await app.waitForText("[data-testid=stop-right]", /does not let you stop its cloud/);
    await app.type("input[aria-label='Reason for the stop']", "Freeze for the audit");
    await stopCardClick(app, "[data-testid=team-stop] button.danger");
    await app.click(".modal button.danger");
    await app.waitForText("[data-testid=stop-local]", /stopped since .*“Freeze for the audit”/);
    await app.waitForText("[data-testid=stop-cloud-said]", "Your team does not let you stop its cloud: this computer and its hosts stop, the rest of the team does not.");
    await stopCardClick(app, "[data-testid=team-stop] button.primary");
    await app.type("input[aria-label=Confirmation]", "acme");
    await app.click(".modal button.danger");
    await app.waitForText("[data-testid=stop-local]", "running");
    await app.waitForText("[data-testid=stop-cloud-said]", "Your team does not let you release the stop across its cloud: ask someone who may.");
    expect(cloudStops()).toBe(stopsBefore);
    // Nothing kept yet is waiting, not "not stopped"; a cloud that does not offer the stop here points to its page.
    scene(app, { connected: true, stopped: false, live: { stopped: null }, teamStop: { active: false, cache: "missing" }, stopAnswer: { ok: false, error: { code: "not_offered" } } });
    await refreshStop(app);
    await app.waitForText("[data-testid=stop-cloud]", "not known yet: Corvex is waiting to hear from the team's cloud");
    expect(await app.find("[data-testid=stop-right]")).toBeNull();
    await app.type("input[aria-label='Reason for the stop']", "Outage");
    await stopCardClick(app, "[data-testid=team-stop] button.danger");
    await app.click(".modal button.danger");
    await app.waitForText("[data-testid=stop-cloud-said]", /This cloud does not offer the team stop here: use its page\./);
    await app.click("[data-testid=stop-cloud-page]");
    await app.waitFor("the cloud's page handed to the desktop", () => app.opened().length > 0);
    expect(app.opened()).toEqual(["https://corvex.example.com"]);
    await app.screenshot("stop-not-offered");
    await stopCardClick(app, "[data-testid=team-stop] button.primary");
    await app.type("input[aria-label=Confirmation]", "acme");
    await app.click(".modal button.danger");
    await app.waitForText("[data-testid=stop-local]", "running");

    // A Corvex that lists no runs or runners among what it offers says so, and runs nothing of them.
    await app.click("[data-testid=team-side] .team-links button:nth-child(5)");
    await app.waitForText("[data-testid=runs-unoffered]", "This Corvex does not offer runs in the cloud.");
    await app.waitForText("[data-testid=cloud-runners] .error", "This Corvex does not offer CI runners.");
    expect(app.fakeLog("cor-vex").filter((e) => e.type === "cli" && ((e.argv as string[])[0] === "run" || (e.argv as string[]).slice(0, 3).join(" ") === "cloud computer runner"))).toEqual([]);
  }));
