// The turn review at scale beside its floor from the same run: a turn of
// 2,000 changed files against one of 20, and the largest diff the review
// shows (each side just under its 2 MiB limit, a change every 40 lines)
// against a 20 KB one; a 5 MB file of the same turn, which the review names
// too large without reading it. Each step's figures are the page's animation
// frames from the action until its result is on screen, then while the list
// or the diff is scrolled (gaps over 50 ms counted), and the longest stretch
// the page's thread was busy in each (the long task). Both lists
// scroll through the same view by the same steps (two rows a frame, going
// round at the end), both diffs by three lines a frame: only their lengths
// differ, so the floor is a floor (a list of 20 that fits its view would not
// scroll at all). Run by hand: npx vitest run --config bench/vitest.config.ts bench/review.bench.ts
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "vitest";
import { type App, Key, startApp } from "../e2e/harness/app";
import { ATTRIBUTION, ATTRIBUTION_START, frameFigures, longTasks, ratio, record, startShell } from "./common";

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const GIT = ["-c", "user.name=bench", "-c", "user.email=bench@example.invalid"];

function lines(n: number, tag: string, every = 0): string {
  const out: string[] = [];
  for (let i = 0; i < n; i++) out.push(every && i % every === 0 ? `line ${i} of the file, changed by the turn ${tag}` : `line ${i} of the file, as it was before`);
  return out.join("\n") + "\n";
}

// A repository whose files the turn will change: `n` small ones, one diff
// of `bigLines` lines, one 5 MB file.
function repo(n: number, bigLines: number): string {
  const dir = join(mkdtempSync(join(tmpdir(), "corvex-bench-")), "repo");
  execFileSync("git", ["init", "-q", "-b", "main", dir]);
  for (let i = 0; i < n; i++) writeFileSync(join(dir, `f${String(i).padStart(5, "0")}.txt`), `file ${i}\n`);
  writeFileSync(join(dir, "zz-big.txt"), lines(bigLines, ""));
  writeFileSync(join(dir, "zz-huge.txt"), "x".repeat(5_000_000));
  execFileSync("git", ["-C", dir, ...GIT, "add", "."]);
  execFileSync("git", ["-C", dir, ...GIT, "commit", "-qm", "start"]);
  return dir;
}

function change(dir: string, n: number, bigLines: number): void {
  for (let i = 0; i < n; i++) writeFileSync(join(dir, `f${String(i).padStart(5, "0")}.txt`), `file ${i}\nchanged by the turn\n`);
  writeFileSync(join(dir, "zz-big.txt"), lines(bigLines, "now", 40));
  writeFileSync(join(dir, "zz-huge.txt"), "y".repeat(5_000_000));
}

// What the long tasks were made of: the page's JSON parses (an answer's value),
// its messages to and from workers, each of 5 ms or more, by when they began
// (wall-clock, as longAt), beside each stretch of 30 ms or more the page was
// busy ("busy", from the timer below). The rest of such a stretch is the
// delivery of an answer and the page's rendering. Installed once a page,
// before the first diff.
const PARTS = `
  if (!window.__parts) {
    window.__parts = [];
    const log = (what, t0, size) => { const ms = performance.now() - t0; if (ms >= 5) window.__parts.push({ what, start: t0, ms: +ms.toFixed(1), size }); };
    const parse = JSON.parse;
    JSON.parse = function (text, reviver) { const t0 = performance.now(); try { return parse.call(JSON, text, reviver); } finally { log('JSON.parse', t0, typeof text === 'string' ? text.length : 0); } };
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (...args) { const t0 = performance.now(); try { return post.apply(this, args); } finally { log('postMessage to a worker', t0, 0); } };
    const W = window.Worker;
    window.Worker = class extends W {
      set onmessage(f) { super.onmessage = (e) => { const t0 = performance.now(); try { return f.call(this, e); } finally { log("a worker's answer handled", t0, 0); } }; }
      get onmessage() { return super.onmessage; }
    };
  }
  window.__parts.length = 0;
`;

// Runs `action` in the page with the frame monitor on, until `ready` holds;
// then, when `scroll` names an element, scrolls it by its step each frame
// (going round at its end). Started in the page and polled: on a busy machine it outlasts a
// script's limit.
async function framesAround(app: App, action: string, ready: string, scroll: { box: string; step: number; view?: number } | null, then?: () => Promise<void>) {
  await app.execute(
    `${PARTS}
     ${ATTRIBUTION_START}
     window.__m = null;
     const times = [];
     window.__scripted = [];
     const t0 = performance.now();
     // The longest stretch the page was busy (script, style, layout, paint):
     // a timer asked for every turn comes back only when the page is free.
     const busy = (window.__busy = { load: 0, scroll: 0, phase: 'load', on: true });
     let turnAt = performance.now();
     const turn = () => { const now = performance.now(); if (now - turnAt >= 30) window.__parts.push({ what: 'busy', start: turnAt, ms: +(now - turnAt).toFixed(1), size: 0 }); busy[busy.phase] = Math.max(busy[busy.phase], now - turnAt); turnAt = now; if (busy.on) setTimeout(turn, 0); };
     setTimeout(turn, 0);
     let readyAt = null, step = 0;
     const steps = 180;
     const tick = (t) => {
       times.push(t);
       if (readyAt === null) {
         if (${ready}) { readyAt = performance.now() - t0; busy.phase = 'scroll'; if (!${scroll ? "true" : "false"}) { busy.on = false; window.__m = { times, readyAt, scrollTimes: [] }; return; } }
         requestAnimationFrame(tick);
         return;
       }
       const box = document.querySelector(${JSON.stringify(scroll?.box ?? "")});
       if (!window.__scrollStart) {
         window.__scrollStart = times.length - 1;
         ${scroll?.view ? `box.style.flex = 'none'; box.style.height = '${scroll.view}px';` : ""}
       }
       const max = box.scrollHeight - box.clientHeight;
       const s0 = performance.now();
       box.scrollTop = (step * ${scroll?.step ?? 0}) % (max + 1);
       box.dispatchEvent(new Event('scroll'));
       (window.__scripted ||= []).push(performance.now() - s0);
       if (++step < steps) requestAnimationFrame(tick);
       else { busy.on = false; window.__m = { times: times.slice(0, window.__scrollStart + 1), readyAt, scrollTimes: times.slice(window.__scrollStart) }; window.__scrollStart = 0; }
     };
     requestAnimationFrame(tick);
     ${action}`,
  );
  await then?.();
  const m = await app
    .waitFor("the step's end", () => app.execute<{ times: number[]; readyAt: number; scrollTimes: number[] } | null>("return window.__m"), Number(process.env.BENCH_STEP_MS ?? 300_000))
    .catch(async (error: unknown) => {
      await app.screenshot("stuck");
      throw error;
    });
  const long = await longTasks(app);
  const scripted = (await app.execute<number[]>("return window.__scripted")).sort((x, y) => x - y);
  const busy = await app.execute<{ load: number; scroll: number }>("return window.__busy");
  const load = frameFigures(m.times);
  const origin = await app.execute<number>("return performance.timeOrigin");
  const parts = (await app.execute<{ what: string; start: number; ms: number; size: number }[]>("return window.__parts")).map(
    (p) => `${new Date(origin + p.start).toISOString().slice(11, 23)} ${p.what}${p.size ? ` (${p.size} chars)` : ""} ${p.ms} ms`,
  );
  const scrolled = m.scrollTimes.length > 1 ? frameFigures(m.scrollTimes) : null;
  return {
    readyMs: Math.round(m.readyAt),
    loadMaxGapMs: +load.maxGapMs.toFixed(1),
    loadLongestTaskMs: Math.round(busy.load),
    loadLongTasks: gapsOver(m.times, 50),
    longAt: await longStarts(app, [...m.times, ...m.scrollTimes]),
    parts,
    longTasks: long,
    ...(scrolled ? { scrollFps: +scrolled.fps.toFixed(1), scrollLongestTaskMs: Math.round(busy.scroll), scrollP95GapMs: +scrolled.p95GapMs.toFixed(1), scrollMaxGapMs: +scrolled.maxGapMs.toFixed(1), scrollLongTasks: gapsOver(m.scrollTimes, 50), scrollScriptP95Ms: +(scripted[Math.floor(scripted.length * 0.95)] ?? 0).toFixed(2) } : {}),
  };
}

// When each gap over 50 ms began, as wall-clock time, to be matched with
// what else the process did then.
async function longStarts(app: App, times: number[]): Promise<string[]> {
  const origin = await app.execute<number>("return performance.timeOrigin");
  const out: string[] = [];
  for (let i = 1; i < times.length; i++) if (times[i]! - times[i - 1]! > 50) out.push(`${new Date(origin + times[i - 1]!).toISOString().slice(11, 23)}+${Math.round(times[i]! - times[i - 1]!)}`);
  return out;
}

function gapsOver(times: number[], ms: number): number {
  let n = 0;
  for (let i = 1; i < times.length; i++) if (times[i]! - times[i - 1]! > ms) n++;
  return n;
}

type Step = Awaited<ReturnType<typeof framesAround>>;

async function measure(n: number, bigLines: number, run: number) {
  const dir = repo(n, bigLines);
  const app = await startApp({ name: `bench-review-${n}-${run}`, env: { SHELL: "/bin/bash" }, fakes: ["cor-vex"] });
  try {
    // Before the review's code registers its callbacks.
    await app.execute(ATTRIBUTION);
    const id = await startShell(app, dir);
    await app.invokeInPage("review_mark", { id, cwd: dir, phase: "start" });
    change(dir, n, bigLines);
    // The agent's own files: a turn with none of its own is not kept.
    const paths = [...Array.from({ length: n }, (_, i) => `f${String(i).padStart(5, "0")}.txt`), "zz-big.txt", "zz-huge.txt"];
    for (let i = 0; i < paths.length; i += 1000) await app.invokeInPage("review_touch", { id, cwd: dir, paths: paths.slice(i, i + 1000) });
    const ended = await app.invokeInPage<{ files: number | null } | null>("review_mark", { id, cwd: dir, phase: "end" });
    if (!ended?.files) throw new Error(`The turn was not recorded: ${JSON.stringify(ended)}`);

    await app.click(".topbar .brand");
    await app.keys(Key.Control, "k");
    await app.type(".palette input", "Review this session's turns");
    await app.waitForText(".palette [role=option]", "Review this session's turns");
    const list = await framesAround(
      app,
      "",
      `document.querySelectorAll('.review-files .vlist-row').length > 0 && !!document.querySelector('.review .turn-pills .pill')`,
      { box: ".review-files .vlist", step: 52, view: 260 },
      () => app.type(".palette input", Key.Enter),
    );
    const rows = await app.execute<number>("return document.querySelectorAll('.review-files .vlist-row').length");
    // The two large files are the list's last rows: brought into view.
    await app.execute("const l = document.querySelector('.review-files .vlist'); l.style.height = ''; l.style.flex = ''; l.scrollTop = l.scrollHeight;");
    await app.waitForElement(".review-files [data-path='zz-huge.txt']");
    const huge = await framesAround(app, `document.querySelector(".review-files [data-path='zz-huge.txt']").click();`, `/too large/.test(document.querySelector('.review-file')?.textContent || '')`, null);
    const diff = await framesAround(
      app,
      `document.querySelector(".review-files [data-path='zz-big.txt']").click();`,
      `!!document.querySelector('.review-file .diff-box:not([hidden]) .cm-editor, .review-file .big-diff .vlist-row') && document.querySelector('.review-file .file-head .path')?.textContent === 'zz-big.txt'`,
      { box: ".review-file .diff-box:not([hidden]) .cm-scroller, .review-file .big-diff .vlist", step: 54 },
    );
    await app.screenshot("diff");
    await app.click(".review-file .seg button:last-child");
    await app.waitForElement(".review-file .big-diff .bd-pair, .review-file .cm-mergeView");
    await app.screenshot("diff-split");
    // Whether the line diff ran in its worker (its script was fetched) or on the page.
    const inWorker = await app.execute<boolean>("return document.querySelector('[data-testid=big-diff]')?.dataset.where === 'worker'");
    return { list: { ...list, rowsInDom: rows }, huge, diff: { ...diff, inWorker } };
  } finally {
    // A figure is kept even when the fake companion's service is slow to end.
    await app.stop().catch((error: unknown) => console.warn(`bench-review-${n}-${run}: ${String(error)}`));
    rmSync(dirname(dir), { recursive: true, force: true });
  }
}

test("review at scale", async () => {
  for (let run = 1; run <= RUNS; run++) {
    const floor = await measure(20, 500, run); // 20 files, a 20 KB diff
    const big = await measure(2000, 48_000, run); // 2,000 files, a diff of two sides just under 2 MiB
    // The large turn's figures over the small one's (frame time: the inverse of the rate).
    const over = (b: Step, f: Step) => ({
      ready: ratio(b.readyMs, f.readyMs),
      loadLongestTask: ratio(b.loadLongestTaskMs, f.loadLongestTaskMs),
      loadMaxGap: ratio(b.loadMaxGapMs, f.loadMaxGapMs),
      ...(b.scrollFps && f.scrollFps ? { scrollFrameTime: ratio(f.scrollFps, b.scrollFps), scrollMaxGap: ratio(b.scrollMaxGapMs!, f.scrollMaxGapMs!), scrollLongestTask: ratio(b.scrollLongestTaskMs!, f.scrollLongestTaskMs!) } : {}),
    });
    record("review", { run, overFloor: { list: over(big.list, floor.list), diff: over(big.diff, floor.diff), huge: over(big.huge, floor.huge) }, floor, big });
  }
});
