// The web process's memory per live terminal with a full scrollback (5,000
// lines and the screen, from 6,000 of the flood's coloured lines) at 80, 150
// and 200 columns by 42 rows, each width in an app of its own, beside its
// floor in the same page: as many bare xterms of the same size written the
// same lines. Each figure is the growth of the process's resident size over
// the terminals it holds (MiB), split into what they cost with an empty
// screen (for ours, the whole session: its tab, row and state besides the
// xterm) and what the scrollback adds. The aim is at most 15 MB a terminal
// at 150 columns. Ours keeps a short scrollback in its xterm until the
// person scrolls to its top: `grownToTop` is one scrolled there, drawn
// afresh with the whole scrollback (its time and what it adds), and
// `backDown` the same one scrolled back down to its output, where it lets
// those lines go again (what it still adds; `laterMiB` the same read again
// a few seconds on). The bare
// xterms are the page's own xterm chunk, so they share the terminals'
// renderer stylesheets too. Run under `taskset -c ...`.
import { readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "vitest";
import { type App, Key, startApp } from "../e2e/harness/app";
import { record, startShell, terminalLines, typeIn, webProcessMiB, webProcessParts, workFolder } from "./common";
import { machine } from "./terminal-machine";

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const EACH = 5; // terminals of each width, each width in an app of its own
const ROWS = 42;
const LINES = 6000;
// BENCH_COLS=150 (comma-separated) measures only those widths, to look into one.
const WIDTHS = (process.env.BENCH_COLS ?? "80,150,200").split(",").map(Number);
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));
const LINE = `(i) => "\\x1b[3" + (i % 8) + "m" + String(i).padStart(8, "0") + "\\x1b[0m " + "the quick brown fox jumps over the lazy dog 0123456789 ".repeat(2 - (i % 2)) + "|"`;

function xtermChunks(): string[] {
  const assets = join(dirname(process.env.CORVEX_E2E_BINARY ?? "../build/corvex-workspace"), "web", "assets");
  return readdirSync(assets).filter((n) => /^xterm-.*\.js$/.test(n));
}

// The resident size once what the last step let go of was collected: the lowest of a few seconds' samples.
async function settledMiB(app: App): Promise<number> {
  let low = Infinity;
  for (let i = 0; i < 10; i++) {
    await pause(800);
    low = Math.min(low, webProcessMiB(app));
  }
  return low;
}

// Every terminal box of the page at a fixed size in pixels, placed where it can be seen.
async function sizeBoxes(app: App, width: number, height: number): Promise<void> {
  await app.execute(
    `let s = document.getElementById('bench-size');
     if (!s) { s = document.createElement('style'); s.id = 'bench-size'; document.head.append(s); }
     s.textContent = '[data-testid^=terminal-] .term-box { flex: none !important; width: ' + arguments[0] + 'px !important; height: ' + arguments[1] + 'px !important; }';`,
    [width, height],
  );
}

async function sttySize(app: App, id: string, n: number): Promise<[number, number]> {
  await typeIn(app, id, `clear; echo SZ$((${n}+0)) $(stty size)${Key.Enter}`);
  const line = await app.waitFor("the size", async () => (await terminalLines(app, id)).find((l) => l.startsWith(`SZ${n} `)));
  const [rows, cols] = line.split(" ").slice(1).map(Number);
  return [cols!, rows!];
}

// Box size for cols × ROWS, found from the terminal's own answer.
async function fitTo(app: App, id: string, cols: number): Promise<{ width: number; height: number }> {
  let width = 1200;
  let height = 800;
  await sizeBoxes(app, width, height);
  for (let i = 0; i < 6; i++) {
    await pause(300); // the resize goes to the pty after its debounce
    const [c, r] = await sttySize(app, id, i);
    if (c === cols && r === ROWS) return { width, height };
    const cell = await app.execute<{ w: number; h: number }>(
      `const screen = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .xterm-screen').getBoundingClientRect();
       return { w: screen.width / arguments[1], h: screen.height / arguments[2] };`,
      [id, c, r],
    );
    width += Math.round((cols - c) * cell.w + (cols > c ? 1 : cols < c ? -1 : 0));
    height += Math.round((ROWS - r) * cell.h + (ROWS > r ? 1 : ROWS < r ? -1 : 0));
    await sizeBoxes(app, width, height);
  }
  throw new Error(`no box size gave ${cols}x${ROWS}`);
}

test("memory per terminal", async () => {
  for (let run = 1; run <= RUNS; run++) {
    const figures: Record<string, unknown> = {};
    for (const cols of WIDTHS) {
      const app = await startApp({ name: `bench-memory-${run}-${cols}`, env: { SHELL: "/bin/bash" } });
      try {
        const folder = workFolder(app);
        const line = eval(LINE) as (i: number) => string;
        const probe = await startShell(app, folder);
        writeFileSync(join(folder, "lines.txt"), Array.from({ length: LINES }, (_, i) => `${line(i)}\n`).join(""));
        const box = await fitTo(app, probe, cols);
        const base = await settledMiB(app);
        const parts: Record<string, unknown> = { base: webProcessParts(app) };
        const ids: string[] = [];
        for (let i = 0; i < EACH; i++) {
          const id = await startShell(app, folder);
          // Its size reaches the pty once fitted (after a debounce): asked until it has.
          let size: [number, number] = [0, 0];
          for (let k = 0; k < 20 && (size[0] !== cols || size[1] !== ROWS); k++) size = await sttySize(app, id, 100 * (i + 1) + k);
          if (size[0] !== cols || size[1] !== ROWS) throw new Error(`a terminal stayed at ${size[0]}x${size[1]}, not ${cols}x${ROWS}`);
          ids.push(id);
        }
        const empty = await settledMiB(app);
        parts.empty = webProcessParts(app);
        for (const id of ids) {
          await app.click(`[data-testid="session-row-${id}"]`);
          await typeIn(app, id, `clear; cat lines.txt; echo END-$((6*7))${Key.Enter}`);
          await app.waitFor("the lines on screen", async () => (await terminalLines(app, id)).includes("END-42"), 120_000);
        }
        const workspace = await settledMiB(app);
        parts.workspace = webProcessParts(app);
        // Whether a terminal's xterm fell behind its log while the lines came
        // (what it never drew, and how often it took the shadow's state).
        const feeds = await app.execute<{ undrawn: number; restores: number }[]>(
          `return arguments[0].map((id) => {
             const m = document.querySelector('[data-testid="terminal-' + id + '"] .term-box');
             return { undrawn: Number(m?.dataset.undrawn ?? 0), restores: Number(m?.dataset.restores ?? 0) };
           });`,
          [ids],
        );
        // The floor: bare xterms of the same size in the same page, the same lines.
        await app.execute(
          `const [cols, rows, lines, chunks, each] = arguments;
           window.__bare = null;
           const line = ${LINE};
           (async () => {
             let Terminal = null;
             for (const name of chunks) {
               // A chunk left in the folder by an earlier build is not served.
               let m;
               try { m = await import(new URL('assets/' + name, location.href).href); } catch { continue; }
               for (const v of Object.values(m)) if (typeof v === 'function' && v.prototype && v.prototype.loadAddon) Terminal = v;
               if (Terminal) break;
             }
             if (!Terminal) throw new Error('no xterm chunk of ' + chunks.join(', ') + ' could be loaded');
             window.__bareTerms = [];
             for (let k = 0; k < each; k++) {
               const host = document.createElement('div');
               Object.assign(host.style, { position: 'fixed', left: '0px', top: '0px', width: '10px', height: '10px', overflow: 'hidden', zIndex: -1 });
               document.body.append(host);
               const term = new Terminal({ cols, rows, scrollback: 5000, fontFamily: '"JetBrains Mono Variable", monospace', fontSize: 13, lineHeight: 1.15 });
               term.open(host);
               window.__bareTerms.push(term);
             }
             window.__bare = 'made';
             await new Promise((r) => { window.__bareGo = r; });
             let text = '';
             for (let i = 0; i < lines; i++) text += line(i) + '\\r\\n';
             const bytes = new TextEncoder().encode(text);
             for (const term of window.__bareTerms) await new Promise((r) => term.write(bytes, r));
             window.__bare = 'ok';
           })().catch((e) => { window.__bare = String(e); });`,
          [cols, ROWS, LINES, xtermChunks(), EACH],
        );
        const made = await app.waitFor("the bare xterms", () => app.execute<string | null>("return window.__bare"), 300_000);
        if (made !== "made") throw new Error(made);
        const bareEmpty = await settledMiB(app);
        await app.execute("window.__bareGo()");
        const bare = await app.waitFor("the bare xterms' lines", () => app.execute<string | null>("return window.__bare === 'made' ? null : window.__bare"), 300_000);
        if (bare !== "ok") throw new Error(bare);
        const floor = await settledMiB(app);
        parts.floor = webProcessParts(app);
        // Ours keeps a short scrollback in its xterm: the shown one scrolled to
        // its top is drawn afresh from its log with the whole of it. How long
        // that takes from reaching the top to the new xterm on screen, the
        // longest frame meanwhile, the line on top before and after, and what
        // that terminal then costs besides.
        const grow = await app.executeAsync<{ replayMs: number; longestFrameMs: number; topBefore: string; topAfter: string }>(
          `const [id, done] = arguments;
           const box = document.querySelector('[data-testid="terminal-' + id + '"] .term-box');
           const first = box.querySelector('.xterm');
           let prevTop = null, atTop = null, topBefore = '', last = 0, longest = 0;
           const frame = (now) => {
             if (atTop !== null) longest = Math.max(longest, now - last);
             last = now;
             const top = box.screenLines()[0];
             if (box.querySelector('.xterm') !== first) {
               done({ replayMs: Math.round(performance.now() - atTop), longestFrameMs: Math.round(longest), topBefore, topAfter: top });
               return;
             }
             if (atTop === null && top === prevTop) { atTop = performance.now(); topBefore = top; }
             prevTop = top;
             const screen = box.querySelector('.xterm-screen');
             for (let i = 0; i < 10; i++) screen.dispatchEvent(new WheelEvent('wheel', { deltaY: -500, deltaMode: 1, bubbles: true, cancelable: true }));
             requestAnimationFrame(frame);
           };
           requestAnimationFrame(frame);`,
          [ids[EACH - 1]],
        );
        const grown = await settledMiB(app);
        parts.grown = webProcessParts(app);
        // Back down to the output, as the person goes back to work: the
        // grown xterm lets the lines above its short scrollback go again.
        await app.executeAsync(
          `const [id, done] = arguments;
           const box = document.querySelector('[data-testid="terminal-' + id + '"] .term-box');
           const screen = box.querySelector('.xterm-screen');
           let still = 0, prev = null;
           const frame = () => {
             const top = box.screenLines()[0];
             still = top === prev ? still + 1 : 0;
             prev = top;
             if (still >= 10) return done();
             for (let i = 0; i < 10; i++) screen.dispatchEvent(new WheelEvent('wheel', { deltaY: 500, deltaMode: 1, bubbles: true, cancelable: true }));
             requestAnimationFrame(frame);
           };
           requestAnimationFrame(frame);`,
          [ids[EACH - 1]],
        );
        const backDown = await settledMiB(app);
        parts.backDown = webProcessParts(app);
        // The same a few seconds on: what the collector frees only later.
        const backDownLater = await settledMiB(app);
        const perTerminal = (workspace - base) / EACH;
        const perBare = (floor - workspace) / EACH;
        const mib = (n: number) => +(n / EACH).toFixed(2);
        figures[`cols${cols}`] = {
          box,
          perTerminalMiB: +perTerminal.toFixed(2),
          floorPerXtermMiB: +perBare.toFixed(2),
          toFloor: +(perTerminal / perBare).toFixed(2),
          emptyScreenMiB: { ours: mib(empty - base), floor: mib(bareEmpty - workspace) },
          scrollbackMiB: { ours: mib(workspace - empty), floor: mib(floor - bareEmpty) },
          feeds,
          parts,
          grownToTop: { ...grow, topBefore: grow.topBefore.slice(0, 8), topAfter: grow.topAfter.slice(0, 8), extraMiB: +(grown - floor).toFixed(2) },
          backDown: { extraMiB: +(backDown - floor).toFixed(2), laterMiB: +(backDownLater - floor).toFixed(2) },
        };
      } finally {
        await app.stop();
      }
    }
    record("terminal-memory", { run, rows: ROWS, scrollback: 5000, each: EACH, machine: machine(), ...figures });
  }
});
