// The Landing merge queue in the real window, against the fake Landing host
// `corvex-host` on this computer and its status file: the queue with each
// change's state and the day's count; the overlap of two queued changes as
// a question in the needs-you inbox, answered into the host's answers; a
// trunk freeze shown as it comes and
// lifted; a land refused with its sentence; a change landed through the
// host and followed from queued through testing to landed.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, paths, startApp } from "../harness/app";
import { palette } from "../harness/page";

type Entry = { number: number; title: string; state: string; position?: number; branch?: string; reason?: string; head_sha?: string };

function status(entries: Entry[], more: { landed?: { number: number; at: string; seconds: number }[]; today?: number; frozen?: unknown; claims?: unknown[] } = {}) {
  return {
    v: 1,
    mode: "local",
    generated_at: new Date().toISOString(),
    projects: [
      {
        name: "app",
        forge: "github",
        target_branch: "main",
        trunk_state: "green",
        queue: entries,
        last_landed: more.landed ?? [{ number: 38, at: "2026-12-19T09:40:00Z", seconds: 540 }],
        today: { landed: more.today ?? 3, refused: 1, reverted: 0 },
        ...(more.claims ? { claims: more.claims } : {}),
      },
    ],
    ...(more.frozen !== undefined ? { frozen: more.frozen } : {}),
  };
}

const HEAD = "4f2c9e1d0b7a6c5e4f3a2b1c0d9e8f7a6b5c4d3e";

// The person saves the source as it is (the Landing host on this computer):
// Landing is read again at once, instead of at the poller's next turn.
async function readAgain(app: App): Promise<void> {
  await app.click("[data-testid=landing] header button.ghost");
  await app.click(".landing-source button.primary");
  await app.waitFor("the source form to close", async () => (await app.find(".landing-source")) === null);
}

test("Landing: the queue, a freeze, a refused land, and a land followed to landed", async () => {
  const top = mkdtempSync(join(tmpdir(), "corvex-e2e-"));
  const state = join(top, "state");
  mkdirSync(state);
  const writeStatus = (doc: unknown) => {
    writeFileSync(join(state, "status.json.tmp"), JSON.stringify(doc));
    renameSync(join(state, "status.json.tmp"), join(state, "status.json"));
  };
  const queue: Entry[] = [
    { number: 40, title: "Cache the sessions list", state: "checking", position: 0, branch: "w/cache", head_sha: "a".repeat(40) },
    { number: 41, title: "Fix the tab order", state: "waiting", position: 1, branch: "w/tabs", head_sha: "b".repeat(40) },
    { number: 39, title: "Drop the old importer", state: "refused", reason: "the tests failed on main" },
  ];
  // #40 and #41 change the same code: Landing asks which goes first.
  const overlap = [{ kind: "conflict", a: 40, b: 41, units: ["src/sessions/list.ts"] }];
  writeStatus(status(queue, { claims: overlap }));
  const token = "ab".repeat(32);
  writeFileSync(join(top, "host.json"), JSON.stringify({ token, projects: [{ name: "app", forge: "github", target_branch: "main" }], lands: [] }));
  // The Landing host's local API, ended with the flow.
  const host: ChildProcess = spawn(join(paths().source, "tests", "fakes", "corvex-host"), ["run", state, join(top, "host.json"), join(top, "host-log.jsonl")], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  let app: App;
  try {
    await new Promise<void>((ready, failed) => {
      host.once("error", failed);
      host.stdout!.once("data", () => ready());
    });
    app = await startApp({ name: "landing", data: { "queue/etc/corvex-host.toml": `state_dir = "${state}"\n` } });
  } catch (error) {
    host.kill("SIGTERM");
    rmSync(top, { recursive: true, force: true });
    throw error;
  }
  const posts = () =>
    readFileSync(join(top, "host-log.jsonl"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l) as { method: string; path: string; body: string })
      .filter((r) => r.method === "POST");
  try {
    await palette(app, "Landing queue");
    await app.waitForText("[data-testid=landing] header", "from the Landing host on this computer");
    await app.waitForElement(".queue tr[data-number='41']");
    const rows = await app.texts(".queue tr");
    // In line first, then the rest.
    expect(rows.map((r) => /#(\d+)/.exec(r)?.[1])).toEqual(["40", "41", "39"]);
    expect(rows[0]).toMatch(/testing.*#40 Cache the sessions list.*w\/cache.*Testing, number 1 in line/s);
    expect(rows[1]).toMatch(/queued.*#41.*Queued, number 2 in line/s);
    expect(rows[2]).toMatch(/failed.*#39.*Failed: the tests failed on main/s);
    await app.waitForText(".landing-project header", "Today: 3 landed, 1 failed");
    await app.waitForText(".landing-project", "Landed lately: #38 in 9 min");
    expect(await app.find(".frozen")).toBeNull();
    await app.screenshot("queue");

    // The overlap waits in the needs-you inbox; the answer goes to the host's answers.
    await app.waitForText("[data-testid=needs-button] .count", "1");
    await app.click("[data-testid=needs-button]");
    await app.waitForText(".inbox .need-title", /#40|#41|overlap|same/i);
    const choices = await app.texts(".inbox .need-actions button");
    expect(choices).toEqual(expect.arrayContaining(["Keep both open", "Open #40", "Open #41"]));
    await app.screenshot("overlap");
    // The question opens the queue it is about.
    await app.click("button[aria-label='Close Landing']");
    await app.waitFor("the queue closed", async () => (await app.find("[data-testid=landing]")) === null);
    await app.click(".inbox .need-open");
    await app.waitForElement(".queue tr[data-number='41']");
    await app.execute("Array.from(document.querySelectorAll('.inbox .need-actions button')).find((b) => b.textContent === 'Keep both open').click()");
    await app.waitForText(".toast", "Answered: Keep both open");
    const answers = join(state, "needs-you", "answers");
    const written = await app.waitFor("the answer file", () => readdirSync(answers).filter((f) => f.endsWith(".json"))[0]);
    expect(JSON.parse(readFileSync(join(answers, written), "utf8"))).toMatchObject({ choice: "open-both" });
    await app.click(".inbox button[aria-label=Close]");

    // The trunk freezes: the view says so at the poller's next turn, with nobody asking.
    writeStatus(status(queue, { frozen: { since: "10:30", reason: "release 2.4 is being cut" } }));
    await app.waitForText(".frozen", "The trunk is frozen since 10:30: release 2.4 is being cut", 90_000);
    await app.screenshot("frozen");
    writeStatus(status(queue));
    await readAgain(app);
    await app.waitFor("the freeze lifted", async () => (await app.find(".frozen")) === null, 90_000);

    // A head that is no commit is refused where the land was asked, and nothing reaches the host.
    await app.type("input[aria-label='Change number']", "42");
    await app.type("input[aria-label='Head commit']", "4f2c9e1");
    await app.type("input[aria-label='Request page']", "https://github.com/o/app/pull/42");
    await app.type("input[aria-label='Task']", "s-login");
    await app.click("[data-testid=land]");
    await app.waitForText("[data-testid=land-form] .error", "This change has no pushed version to land yet.");
    expect(posts()).toEqual([]);

    // The pushed head: the host takes it, and the change is followed.
    await app.execute("const i = document.querySelector(\"input[aria-label='Head commit']\"); i.value = ''; i.dispatchEvent(new Event('input', { bubbles: true }));");
    await app.type("input[aria-label='Head commit']", HEAD);
    await app.click("[data-testid=land]");
    await app.waitForText(".followed li[data-number='42']", "#42");
    expect(await app.find("[data-testid=land-form] .error")).toBeNull();
    expect(posts().map((p) => [p.path, JSON.parse(p.body)])).toEqual([["/api/v1/lands", { project: "app", number: 42, head_sha: HEAD, task: "code:s-login" }]]);
    await app.waitForText(".followed li[data-number='42']", "Queued");

    // The host tests it before its status lists it: the followed line shows what the host says.
    writeFileSync(
      join(top, "host.json"),
      JSON.stringify({ token, projects: [{ name: "app", forge: "github", target_branch: "main" }], lands: [{ id: "L1", project: "app", number: 42, state: "checking", head_sha: HEAD, task: "code:s-login" }] }),
    );
    writeStatus(status([queue[1]!, queue[2]!], { landed: [{ number: 40, at: "2026-12-19T11:00:00Z", seconds: 420 }, { number: 38, at: "2026-12-19T09:40:00Z", seconds: 540 }], today: 4 }));
    await readAgain(app);
    await app.waitForText(".followed li[data-number='42'][data-state=checking]", "Testing", 90_000);

    // Landing lists it, tests it, lands it: the followed line goes along, and its end is said.
    writeStatus(status([...queue, { number: 42, title: "Let people log in", state: "waiting", position: 2, branch: "w/login" }]));
    await readAgain(app);
    await app.waitForText(".followed li[data-number='42']", "Queued, number 3 in line", 90_000);
    await app.waitForElement(".queue tr[data-number='42']");
    writeStatus(status([{ number: 42, title: "Let people log in", state: "checking", position: 0, branch: "w/login" }, queue[1]!, queue[2]!]));
    await readAgain(app);
    await app.waitForText(".followed li[data-number='42']", "Testing, number 1 in line", 90_000);
    await app.screenshot("testing");
    writeStatus(status([queue[1]!, queue[2]!], { landed: [{ number: 42, at: "2026-12-19T11:20:00Z", seconds: 300 }, { number: 40, at: "2026-12-19T11:00:00Z", seconds: 420 }], today: 5 }));
    await readAgain(app);
    await app.waitForText(".followed li[data-number='42'][data-state=landed]", "Landed", 90_000);
    await app.waitForText(".toast", "#42 landed in app.");
    await app.waitForText(".landing-project header", "Today: 5 landed, 1 failed");
    await app.screenshot("landed");
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  } finally {
    await app.stop();
    host.kill("SIGTERM");
    rmSync(top, { recursive: true, force: true });
  }
});
