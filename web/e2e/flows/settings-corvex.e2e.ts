// Corvex in Settings and in a session's tab, against the fake companion:
// the health check names what needs attention with the companion's advice,
// and its fix runs in a terminal of its own; a session's context tab lists
// what the project keeps out, and letting a file in again goes through the
// companion and leaves the list without it; the companion's cards read as
// sentences, the project's data sources are checked and connected, and the
// mode offer starts a session in the project.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { Key, withApp } from "../harness/app";
import { newSession } from "../harness/page";
import { fill, openSection } from "../harness/settings";

// The companion's command lines the app ran, from the fake's log.
function cliRuns(root: string): { argv: string[]; stdin: string }[] {
  return readFileSync(join(root, "cor-vex-log.jsonl"), "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l) as { type: string; argv?: string[]; stdin?: string })
    .filter((e) => e.type === "cli" && Array.isArray(e.argv))
    .map((e) => ({ argv: e.argv!, stdin: e.stdin ?? "" }));
}
const runs = (root: string): string[][] => cliRuns(root).map((r) => r.argv);

const local = (doc: Record<string, unknown>) => ({ contract: "local-read/1", ...doc });

test("a health fix runs in a terminal, and a kept-out file is let in again from the context list", async () => {
  const root = mkdtempSync(join(tmpdir(), "corvex-e2e-intel-"));
  const project = join(root, "app");
  execFileSync("git", ["init", "-q", "-b", "main", project]);
  writeFileSync(join(project, "README.md"), "hello\n");
  const kept = `${project}/vendor/big.js`;
  const doctor = {
    version: "3.12.17",
    checks: [
      { name: "Service  running", ok: true },
      {
        name: "Hooks  not installed for Claude Code",
        ok: false,
        advice: {
          id: "hooks",
          title: "Repair the setup",
          detail: "The hooks Corvex needs are missing from Claude Code's settings.",
          severity: "error",
          actions: [{ label: "Repair the setup", changes: "Writes Corvex's hooks into Claude Code's settings again.", commands: ["cor-vex setup --fix"] }],
        },
      },
    ],
  };
  try {
    await withApp(
      {
        name: "settings-corvex",
        fakes: ["cor-vex"],
        env: { SHELL: "/bin/bash" },
        scenarios: {
          "cor-vex": {
            // The service offers the command-line verbs the project's lists and checks use.
            service: { capabilities: { kind: "capabilities", version: "0.0.0-fake", routes: [], tool_calls: true, commands: { provider: ["list", "check"], policy: ["list"] } } },
            cli: [
              { args: ["capabilities", "--json"], json: { kind: "capabilities", routes: [], kinds: ["overlays.list", "overlays.removed", "checkpoints.list", "security.status", "telemetry.status", "update.status"], commands: { provider: ["list", "check"], policy: ["list"] } } },
              {
                args: ["provider", "list", "--json", "--project-root", project],
                json: local({ kind: "providers.list", providers: [{ id: "github", name: "GitHub repositories", connected: false }, { id: "jira", name: "Jira issues", configured: true }] }),
              },
              { args: ["policy", "list", "--json", "--project-root", project], json: local({ kind: "policies.list", policies: [{ id: "p-env", name: "no-env-files", action: "never_send", match: "**/.env" }] }) },
              { args: ["provider", "check", "github", "--json"], json: { provider: "github", connected: true, message: "Signed in as octo" } },
              { args: ["provider", "check", "jira", "--json"], stderr: "Jira refused the token.\n", exit: 1 },
              { args: ["provider", "check", "github", "--json", "--stdin"], json: { provider: "github", connected: true } },
              { args: ["provider", "check", "gitlab", "--json", "--stdin"], stderr: "GitLab host not found.\n", exit: 1 },
              { args: ["provider", "credentials", "set"], stdout: "" },
              { args: ["provider", "credentials", "remove", "GITHUB_API_URL"], stdout: "" },
              { args: ["doctor", "--json"], json: doctor },
              { args: ["doctor", "integrations", "--json"], json: { integrations: [{ name: "Claude Code", detected: true, ok: false, checks: [{ name: "hooks", ok: false }] }] } },
              { args: ["setup", "--fix"], stdout: "Corvex wrote its hooks again.\n" },
              {
                args: ["overlays", "list", "--json", "--project-root", project],
                json: local({ kind: "overlays.list", overlays: [{ path: "vendor/big.js", kind: "exclude", reason: "too big to send" }] }),
                then: [{ json: local({ kind: "overlays.list", overlays: [] }) }],
              },
              { args: ["overlays", "remove", "--json", "--path", kept, "--project-root", project], json: local({ kind: "overlays.removed", path: kept, removed: true }) },
              { args: ["checkpoints", "list", "--json", "--project-root", project], json: local({ kind: "checkpoints.list", checkpoints: [{ id: "cp-1", message: "before the refactor", created_at: "2026-12-19 10:00" }] }) },
            ],
          },
        },
      },
      async (app) => {
        await openSection(app, "Corvex");
        // Once the page has settled (its cards grow as their documents come in).
        await app.waitFor("the companion's pages", async () => !(await app.texts("[data-test=corvex] p.quiet")).includes("Reading…"), 90_000);
        await app.click("[data-test=health-check]");
        await app.waitForText("[data-test=health-summary]", "Corvex 3.12.17: 1 of 2 checks pass; 1 needs your attention.", 90_000);
        expect(await app.texts("[data-test=attention] strong")).toEqual(["Repair the setup"]);
        expect((await app.texts("[data-test=attention] code"))).toEqual(["cor-vex setup --fix"]);
        await app.screenshot("health");
        await app.click("[data-test=run-fix]");
        await app.waitForText(".modal[role=dialog]", "Writes Corvex's hooks into Claude Code's settings again.");
        await app.click(".modal[role=dialog] button.primary");
        await app.waitForText("[data-test=fix-say]", "Repair the setup runs in its own terminal.");
        // The new session is listed with what it was worth, or why Corvex cannot say.
        const worth = await app.waitForText("[data-test=receipts]", "Corvex: Repair the setup", 60_000);
        // In words, never by the read's kind name.
        expect(worth).toContain("The installed Corvex cannot show what a session saved yet.");
        expect(worth).not.toContain("session.value");
        await app.click("button[aria-label='Close settings']");
        // Its terminal shows what the companion printed.
        await app.waitFor("the fix's output", async () => {
          const rows = await app.execute<string[]>("return Array.from(document.querySelectorAll('.term-box')).flatMap((b) => (b.screenLines ? b.screenLines() : []));");
          return rows.some((l) => l.includes("Corvex wrote its hooks again."));
        }, 60_000);
        expect(await app.texts(".tab.active .tab-title")).toEqual(["Corvex: Repair the setup"]);
        expect(runs(app.root)).toContainEqual(["setup", "--fix"]);
        await app.screenshot("fix-terminal");

        // A terminal in the project, then its context tab.
        await newSession(app, { folder: project, facts: "Git repository on main" });
        await app.waitFor("the project's terminal", async () => (await app.texts(".tab .tab-title")).includes("Terminal · app"));
        await app.click(".topbar .brand"); // out of the terminal, whose Ctrl+K is the shell's
        await app.keys(Key.Control, "k");
        await app.type(".palette input", "Context and Corvex");
        await app.waitForText(".palette [role=option]", "Context and Corvex of this session");
        await app.type(".palette input", Key.Enter);
        const row = await app.waitForText("[data-test=overlay]", "vendor/big.js", 60_000);
        expect(row).toContain("too big to send");
        await app.waitForText("[data-test=session-intel]", "before the refactor");
        await app.screenshot("context-list");
        await app.click("[data-test=overlay] button");
        await app.waitForText("[data-test=control-say]", `Done: ${kept} is let in again.`, 60_000);
        await app.waitForText("[data-test=context-list]", "Nothing is pinned or kept out in this project.", 60_000);
        expect(runs(app.root)).toContainEqual(["overlays", "remove", "--json", "--path", kept, "--project-root", project]);
        await app.screenshot("let-in");

        // The companion's own cards read as sentences, not as its keys.
        await openSection(app, "Corvex");
        const companion = await app.waitForText("[data-test=companion]", /Corvex 0\.0\.0-fake is installed/, 60_000);
        expect(companion).toContain("This app works with Corvex 3.12.15 or newer; it sets sessions up for 3.12.17");
        expect(companion).not.toMatch(/\b(Need|Pin|Version)\b|cor-vex 0\.0\.0/);
        await app.waitForText("[data-test=versions]", "Corvex 0.0.0-fake is installed.", 60_000);
        expect(await app.texts("[data-test=versions] .badge")).toEqual(["updates by hand"]);
        const posture = await app.waitForText("[data-test=posture]", "Telemetry is on.", 60_000);
        expect(posture).toContain("Secret scanning is on.");
        const caps = await app.waitForText("[data-test=caps]", "Offers", 60_000);
        expect(caps).not.toMatch(/provider_check|local_read|policy_layers/);
        await app.waitForText("[data-test=enforced]", "not available", 60_000);
        await app.waitForText("[data-test=services]", "Corvex's service 0.0.0-fake is listening", 60_000);
        // The month the card was asked for, as its picker shows it.
        const month = await app.execute<string>("return document.querySelector('[data-test=corvex] input[type=month]').value");
        expect(month).toMatch(/^\d{4}-\d{2}$/);
        const savings = await app.waitForText("[data-test=savings]", `Corvex reported no savings for ${month}.`, 60_000);
        expect(savings).toContain("Corvex did not sign this report.");
        // The project's policies and data sources, each source checked on its own.
        await fill(app, "[data-test=corvex] .card-head select", project);
        await app.waitForText("[data-test=policies] [data-test=listed]", "no-env-files", 60_000);
        await app.waitForText("[data-test=layers-why]", "does not offer the policy layers", 60_000);
        const sources = await app.waitForText("[data-test=providers]", "Jira issues", 60_000);
        expect(sources).toContain("GitHub repositories");
        expect(await app.texts("[data-test=providers] [data-test=listed] .badge")).toEqual(["not connected", "set up"]);
        const checks = await app.findAll("[data-test=provider-check]");
        await app.click(checks[0]!);
        await app.waitForText("[data-test=check-say]", "Connected: Signed in as octo", 60_000);
        await app.click(checks[1]!);
        await app.waitForText("[data-test=check-say].error", "Jira refused the token.", 60_000);
        // Connecting GitHub: the token goes on standard input, the empty address is cleared.
        await fill(app, "#connect-GITHUB_TOKEN", "ghp_secret1");
        await app.click("[data-test=provider-connect] button[type=submit]");
        await app.waitForText("[data-test=connect-say]", "Saved. Connected.", 60_000);
        const connect = cliRuns(app.root).find((r) => r.argv.join(" ") === "provider check github --json --stdin");
        expect(connect?.stdin).toBe("GITHUB_TOKEN=ghp_secret1\n");
        expect(runs(app.root).flat()).not.toContain("ghp_secret1");
        expect(runs(app.root)).toContainEqual(["provider", "credentials", "remove", "GITHUB_API_URL"]);
        await app.screenshot("sources");
        // A source the companion cannot reach: its sentence where the form was.
        await fill(app, "[data-test=provider-connect] select", "gitlab");
        await fill(app, "#connect-GITLAB_TOKEN", "glpat-1");
        await app.click("[data-test=provider-connect] button[type=submit]");
        await app.waitForText("[data-test=connect-say].error", "GitLab host not found.", 60_000);
        // The mode offer for the chosen project leads to a session started there.
        await app.waitForText("[data-test=mode-offer]", "Sessions in this project can start in Replace mode.", 60_000);
        await app.click("[data-test=mode-offer-start]");
        await app.waitForElement("[role=dialog][aria-label='New session']");
        expect(await app.execute<string>("return document.querySelector(\"[aria-label='New session'] input[aria-label=Folder]\").value")).toBe(project);
        expect(await app.find(".settings[role=dialog]")).toBeNull();
      },
    );
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
