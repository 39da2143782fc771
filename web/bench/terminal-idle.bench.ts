// A workspace at rest: five idle shells, the last one shown with the keyboard
// focus in its terminal (clicked into, a command run), then the same after a
// list is scrolled once, then the same with the window unfocused (another
// program's window has the X focus). The main and web processes' CPU over
// BENCH_IDLE_S seconds (60 by default), in which one line of a focused
// window's page changes once (or a list is scrolled once), as a share of one
// core, beside the floor of the same run: the same window, focused, before
// any session started. Then the way `scripts/bootstrap run` starts the app
// where there is no desktop: a bare X server (no window manager, nobody
// handing the window the X focus) and the web view's compositing off; its
// floor is that same window before any session. Run under `taskset -c ...`
// for a stated core count.
import { test } from "vitest";
import { type App, Key, startApp } from "../e2e/harness/app";
import { record, startShell, terminalLines, typeIn, workFolder } from "./common";
import { appPids, cpuSince, focusElsewhere, focusWindow, machine, sampleCpu } from "./terminal-machine";

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const SECONDS = Number(process.env.BENCH_IDLE_S ?? 60);
// What the start or the last step leaves running (a prompt's drawing, a first poll) settles first.
const SETTLE_MS = 5000;

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

// A workspace at rest still changes a line now and then (a clock, a
// status): one such change, a moment into each rest of a focused window (its
// floor's too, like with like). It costs one frame; with a text field
// focused it must not leave the page drawing every frame after it, as
// WebKit's caret did with blinking switched off. An unfocused window has no
// caret to wake, and its rest stays untouched.
const CHANGE_AT_MS = 2000;
const CHANGE = `
  const el = document.createElement("span");
  el.id = "bench-rest-change";
  el.setAttribute("aria-hidden", "true");
  el.style.cssText = "position:fixed;right:0;bottom:0;font-size:1px;pointer-events:none";
  document.body.append(el);
  setTimeout(() => { el.textContent = "."; }, ${CHANGE_AT_MS});
  return 1;`;
// A person scrolls a list once and leaves it: one step of a list with a
// scrollbar, a moment into a rest of its own, as the line's change is. It costs the frame
// that draws it; an overlay scrollbar's fade in and out after it composited
// the whole window for four seconds.
const SCROLL = `
  const box = document.createElement("div");
  box.id = "bench-rest-scroll";
  box.setAttribute("aria-hidden", "true");
  box.style.cssText = "position:fixed;right:0;bottom:0;width:80px;height:40px;overflow-y:auto;font-size:8px;pointer-events:none";
  box.textContent = "line ".repeat(400);
  document.body.append(box);
  setTimeout(() => { box.scrollTop += 20; }, ${CHANGE_AT_MS});
  return 1;`;
const POKE_END = `for (const id of ["bench-rest-change", "bench-rest-scroll"]) document.getElementById(id)?.remove(); return 1;`;

async function atRest(app: App, poke: string | null = CHANGE, seconds = SECONDS) {
  await pause(SETTLE_MS);
  const pids = appPids(app);
  if (poke) await app.execute(poke);
  const from = sampleCpu(pids);
  await pause(seconds * 1000);
  const d = cpuSince(from, pids);
  if (poke) await app.execute(POKE_END);
  const share = (ms: number) => +((ms / d.wallMs) * 100).toFixed(3);
  const page = await app.execute<{ focus: boolean; active: string }>(
    "return { focus: document.hasFocus(), active: document.activeElement ? document.activeElement.className || document.activeElement.tagName : '' }",
  );
  return { mainPct: share(d.mainMs), webPct: share(d.webMs), totalPct: share(d.mainMs + d.webMs), stolenMs: d.stolenMs, seconds: Math.round(d.wallMs / 1000), pageFocus: page.focus, active: page.active };
}

// As `scripts/bootstrap run` runs the app without a desktop: WebKit paints
// without compositing and nobody hands the window the X focus; a person
// clicks into the terminal and types.
async function onBareX(run: number) {
  const app = await startApp({ name: `bench-idle-bare-${run}`, env: { SHELL: "/bin/bash", WEBKIT_DISABLE_COMPOSITING_MODE: "1" } });
  try {
    const floor = await atRest(app);
    let last = "";
    for (let i = 0; i < 5; i++) last = await startShell(app, workFolder(app));
    await app.click(`[data-testid="terminal-${last}"] .term-box`);
    await typeIn(app, last, `echo at-$((1+1))-rest${Key.Enter}`);
    await app.waitFor("the command's output", async () => (await terminalLines(app, last)).includes("at-2-rest"));
    return { floor, shells: await atRest(app) };
  } finally {
    await app.stop();
  }
}

test("terminals at rest", async () => {
  for (let run = 1; run <= RUNS; run++) {
    const app = await startApp({ name: `bench-idle-${run}`, env: { SHELL: "/bin/bash" } });
    try {
      const before = machine();
      focusWindow(app);
      const floor = await atRest(app);
      let last = "";
      for (let i = 0; i < 5; i++) last = await startShell(app, workFolder(app));
      // As a person leaves it: clicked into, a command typed and run.
      await app.click(`[data-testid="terminal-${last}"] .term-box`);
      focusWindow(app);
      await typeIn(app, last, `echo at-$((1+1))-rest${Key.Enter}`);
      await app.waitFor("the command's output", async () => (await terminalLines(app, last)).includes("at-2-rest"));
      const focused = await atRest(app);
      const scrolled = await atRest(app, SCROLL);
      const back = await focusElsewhere(app);
      let unfocused: Awaited<ReturnType<typeof atRest>>;
      try {
        unfocused = await atRest(app, null);
      } finally {
        back();
      }
      await app.stop();
      const bare = await onBareX(run);
      const ratio = (x: number, to = floor) => (to.totalPct > 0 ? +(x / to.totalPct).toFixed(2) : null);
      record("terminal-idle", {
        run,
        machine: { ...before, after: machine() },
        floorNoSession: floor,
        fiveShellsFocused: { ...focused, toFloor: ratio(focused.totalPct) },
        fiveShellsFocusedAfterScroll: { ...scrolled, toFloor: ratio(scrolled.totalPct) },
        fiveShellsUnfocused: { ...unfocused, toFloor: ratio(unfocused.totalPct) },
        bareXFloorNoSession: bare.floor,
        fiveShellsBareX: { ...bare.shells, toFloor: ratio(bare.shells.totalPct, bare.floor) },
      });
    } finally {
      await app.stop();
    }
  }
  // Seven rests a round, and the starts between them: three rounds of a
  // minute's rests outlast the runner's own limit.
}, RUNS * (7 * (SECONDS * 1000 + SETTLE_MS) + 180_000));
