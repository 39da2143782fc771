// The harness keeps its promises to the other flows: a failed flow leaves the
// window's screenshot and the run's logs in the build folder, and no process
// of a run outlives it; one that would is ended and fails the run.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { paths, startApp, withApp } from "../harness/app";
import { processesMarked } from "../harness/processes";

test("a failed flow keeps its screenshot and logs, and ends its run", async () => {
  const shot = join(paths().artifacts, "harness-fails-failure.png");
  rmSync(shot, { force: true });
  let root = "";
  await expect(
    withApp({ name: "harness-fails" }, async (app) => {
      root = app.root;
      await app.waitForText(".topbar .brand", "no such text", 1000);
    }),
  ).rejects.toThrow(/\.topbar \.brand showing no such text: not so within 1000 ms/);
  expect(statSync(shot).size).toBeGreaterThan(1000);
  expect(existsSync(join(paths().artifacts, "harness-fails", "app.log"))).toBe(true);
  expect(existsSync(root)).toBe(false);
  expect(processesMarked(root)).toEqual([]);
});

test("X clicks reach the page, a second one on the same spot as soon as the first", () =>
  withApp({ name: "harness-xclick" }, async (app) => {
    await app.execute("window.clicksSeen = 0; document.addEventListener('click', () => { window.clicksSeen += 1; }, true);");
    const brand = await app.execute<{ x: number; y: number }>(
      "const r = document.querySelector('.topbar .brand').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };",
    );
    // Far below the wait a pointer that does not move would cost (some 15 s), far above three quick xdotool runs.
    let timer: NodeJS.Timeout | undefined;
    const late = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error("the second click on one spot waited for the pointer")), 8000);
    });
    try {
      await app.xClick(brand.x, brand.y);
      await app.waitFor("the first X click in the page", () => app.execute<boolean>("return window.clicksSeen === 1"));
      await Promise.race([app.xClick(brand.x, brand.y), late]);
    } finally {
      clearTimeout(timer);
    }
    await app.waitFor("the second X click in the page", () => app.execute<boolean>("return window.clicksSeen === 2"));
  }));

// A target that the page draws anew as it is pressed, before the release,
// as a list drawn afresh on an answer does: the new one lies lower, and
// with `control` a button of its own takes the old one's place.
const redrawnTarget = `
  const [control] = arguments;
  document.getElementById("shift")?.remove();
  document.body.insertAdjacentHTML("afterbegin", '<div id="shift" style="position:fixed;top:0;left:0;z-index:9999;background:#fff"></div>');
  const box = document.getElementById("shift");
  window.seen = { target: 0, other: 0 };
  const target = () => {
    const t = document.createElement("button");
    t.id = "target";
    t.textContent = "Target";
    t.addEventListener("click", () => { window.seen.target += 1; });
    return t;
  };
  box.append(target());
  let drawn = false;
  box.addEventListener("pointerdown", () => {
    if (drawn) return;
    drawn = true;
    const fresh = target();
    fresh.style.display = "block";
    fresh.style.marginTop = "80px";
    document.getElementById("target").replaceWith(fresh);
    if (control) {
      box.insertAdjacentHTML("afterbegin", '<button id="other" style="position:absolute;top:0;left:0;height:80px;width:200px">Other</button>');
      document.getElementById("other").addEventListener("click", () => { window.seen.other += 1; });
    }
  }, true);`;

test("a click whose target the page draws anew as it is pressed is made again on the new one", () =>
  withApp({ name: "harness-redrawn" }, async (app) => {
    for (const control of [false, true]) {
      await app.execute(redrawnTarget, [control]);
      await app.click("#target");
      // Once on the target; the release on another button is no click of it.
      expect(await app.execute("return window.seen"), control ? "with a button in its place" : "in plain space").toEqual({ target: 1, other: 0 });
    }
  }));

test("a process left behind is ended and fails the run", async () => {
  const app = await startApp({ name: "harness-leftover" });
  const stray = spawn("sleep", ["300"], { env: { ...process.env, HOME: app.home }, detached: true, stdio: "ignore" });
  const ended = new Promise((resolve) => stray.once("exit", (_code, signal) => resolve(signal)));
  await expect(app.stop()).rejects.toThrow(new RegExp(`1 processes outlived the run: ${stray.pid} sleep 300`));
  expect(await ended).toBe("SIGKILL");
});

// Looked for only once the bus and the display were gone, a process that
// the app leaves and that ends a moment later (here: with the run's bus)
// would go unseen.
test("a process that outlives the app only until the bus goes is seen", async () => {
  const app = await startApp({ name: "harness-lingers" });
  const address = String(app.env.DBUS_SESSION_BUS_ADDRESS);
  const stray = spawn("dbus-monitor", ["--address", address], { env: { ...process.env, HOME: app.home }, detached: true, stdio: "ignore" });
  const ended = new Promise((resolve) => stray.once("exit", (_code, signal) => resolve(signal)));
  await expect(app.stop()).rejects.toThrow(new RegExp(`1 processes outlived the run: ${stray.pid} dbus-monitor`));
  expect(await ended).toBe("SIGKILL");
});

test("an app that ends without its orderly exit fails the run", async () => {
  const app = await startApp({ name: "harness-killed" });
  const driver = processesMarked(app.root).find((p) => p.command.startsWith("WebKitWebDriver"));
  const killed = processesMarked(app.root).filter((p) => p.command.startsWith(paths().binary));
  expect(driver).toBeDefined();
  expect(killed).toHaveLength(1);
  process.kill(killed[0]!.pid, "SIGKILL");
  await expect(app.stop()).rejects.toThrow(/without its orderly exit/);
});

test("a start that cannot be made says why and leaves nothing behind", async () => {
  // A folder of this test's own for the run's tree, so other runs cannot mix in.
  const own = mkdtempSync(join(tmpdir(), "corvex-e2e-harness-"));
  const kept = process.env.TMPDIR;
  process.env.TMPDIR = own;
  try {
    await expect(startApp({ name: "harness-nofake", fakes: ["no-such-fake"] })).rejects.toThrow("no fake named no-such-fake in tests/fakes");
  } finally {
    if (kept === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = kept;
  }
  expect(readdirSync(own)).toEqual([]);
  rmSync(own, { recursive: true });
});
