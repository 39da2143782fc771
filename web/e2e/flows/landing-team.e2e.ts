// Landing from the person's team service in the real window, against the
// fake `corvex-host team`: nothing set up at first, said so; an address that
// is no web address refused with its sentence; then the team's address with
// the sign-in variable saved, and the team's queue shown from it.
import { type ChildProcess, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, paths, startApp } from "../harness/app";
import { palette } from "../harness/page";

test("Landing from the team's service: set up with its address and sign-in variable", async () => {
  const top = mkdtempSync(join(tmpdir(), "corvex-e2e-"));
  const token = "ef".repeat(32);
  writeFileSync(
    join(top, "team.json"),
    JSON.stringify({
      token,
      doc: {
        v: 1,
        mode: "team",
        projects: [
          {
            name: "web",
            forge: "gitlab",
            target_branch: "main",
            trunk_state: "green",
            queue: [
              { number: 7, state: "checking", title: "Team change", position: 0, branch: "t/one" },
              { number: 9, state: "waiting", title: "Another team change", position: 1 },
            ],
            today: { landed: 12, refused: 0, reverted: 1 },
          },
        ],
      },
    }),
  );
  const team: ChildProcess = spawn(join(paths().source, "tests", "fakes", "corvex-host"), ["team", join(top, "team.json"), join(top, "team-log.jsonl")], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  let app: App;
  let port: string;
  try {
    port = await new Promise<string>((ready, failed) => {
      team.once("error", failed);
      team.stdout!.once("data", (d: Buffer) => ready(d.toString().trim()));
    });
    app = await startApp({ name: "landing-team", env: { CORVEX_LANDING_TOKEN: token } });
  } catch (error) {
    team.kill("SIGTERM");
    rmSync(top, { recursive: true, force: true });
    throw error;
  }
  try {
    await palette(app, "Landing queue");
    await app.waitForText("[data-testid=landing] header", "not set up");
    await app.waitForText("[data-testid=landing]", "No Landing status yet");

    // A wrong address is refused where it was typed.
    await app.click("[data-testid=landing] header button");
    await app.type("input[aria-label='Team address']", "ftp://landing.example");
    await app.click(".landing-source button.primary");
    await app.waitForText("[data-testid=landing] [role=alert]", "The team address must start with https://");

    // The team's address on this computer, its sign-in from the variable.
    await app.execute("const i = document.querySelector(\"input[aria-label='Team address']\"); i.value = ''; i.dispatchEvent(new Event('input', { bubbles: true }));");
    await app.type("input[aria-label='Team address']", `http://127.0.0.1:${port}/landing`);
    await app.type("input[aria-label='Token variable']", "CORVEX_LANDING_TOKEN");
    await app.click(".landing-source button.primary");
    await app.waitForText("[data-testid=landing] header", `from the team's service http://127.0.0.1:${port}/landing`);
    await app.waitForElement(".queue tr[data-number='9']", 90_000);
    const rows = await app.texts(".queue tr");
    expect(rows[0]).toMatch(/testing.*!7 Team change.*t\/one.*Testing, number 1 in line/s);
    expect(rows[1]).toMatch(/queued.*!9 Another team change/s);
    await app.waitForText(".landing-project header", "Today: 12 landed, 1 reverted");
    expect(await app.find("[data-testid=landing] [role=alert]")).toBeNull();
    await app.screenshot("team");
    // The service was asked with the person's token, never stored by the app.
    const asked = readFileSync(join(top, "team-log.jsonl"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l) as { headers: Record<string, string> });
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.every((r) => r.headers.Authorization === `Bearer ${token}`)).toBe(true);
    expect(readFileSync(join(app.dataDir, "landing.json"), "utf8")).not.toContain(token);
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  } finally {
    await app.stop();
    team.kill("SIGTERM");
    rmSync(top, { recursive: true, force: true });
  }
});
