// 64 MiB into one visible terminal: the workspace's path (a shell's `cat`
// through the pty, the native side, the bridge and the terminal view) beside
// its floor, a bare xterm in the same web view writing the same lines. Frames
// per second, the longest frame gap, throughput, the bytes each side parsed
// and the web process's memory.
// Beside them, the same `cat` through a bare pty read by a small native loop:
// what the machine's pty itself delivers then, which bounds the workspace.
import { spawnSync } from "node:child_process";
import { closeSync, mkdirSync, openSync, readFileSync, readdirSync, writeSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "vitest";
import { type App, Key, startApp } from "../e2e/harness/app";
import { MONITOR, coreLoad, frameFigures, record, restingCores, startShell, stopFrames, terminalLines, threadMsSince, mainThreadMs, typeIn, webProcessMiB, webThreadMs, workFolder } from "./common";

const TOTAL = Number(process.env.BENCH_MIB ?? 64) * 1024 * 1024;
// A flood before the measured ones, so that both sides run with the engine's
// code for it compiled: the floor runs after the workspace in the same page,
// with the xterm the workspace's flood had compiled, and without this the
// workspace alone paid for compiling (a third to two thirds of a core in its
// first two seconds, against next to nothing in the floor's).
const WARM = 8 * 1024 * 1024;
const RUNS = Number(process.env.BENCH_RUNS ?? 3);

// Line i of the flood, coloured, about 100 bytes; the same in node and page.
const LINE = `(i) => "\\x1b[3" + (i % 8) + "m" + String(i).padStart(8, "0") + "\\x1b[0m " + "the quick brown fox jumps over the lazy dog 0123456789 ".repeat(2 - (i % 2)) + "|"`;

// The page's xterm chunks, as the build named them (the bare xterm is in one).
function xtermChunks(): string[] {
  const assets = join(dirname(process.env.CORVEX_E2E_BINARY ?? "../build/corvex-workspace"), "web", "assets");
  return readdirSync(assets).filter((n) => /^xterm-.*\.js$/.test(n));
}

// `cat file` through a fresh pty (the terminal's default settings), read to
// its end: milliseconds, or null where python3 or the pty failed.
const PTY_ALONE = `
import os, pty, subprocess, sys, time
m, s = pty.openpty()
t0 = time.monotonic()
p = subprocess.Popen(["cat", sys.argv[1]], stdout=s, stderr=subprocess.DEVNULL)
os.close(s)
n = 0
while True:
    try:
        b = os.read(m, 65536)
    except OSError:
        break
    if not b:
        break
    n += len(b)
ms = (time.monotonic() - t0) * 1000
p.wait()
print(round(ms), n)
`;
function ptyAloneMs(file: string, bytes: number): number | null {
  const r = spawnSync("python3", ["-c", PTY_ALONE, file], { encoding: "utf8", timeout: 300_000 });
  const [ms, got] = (r.stdout ?? "").trim().split(" ").map(Number);
  // The pty turns each line's end into two bytes; all of it must have come.
  return r.status === 0 && got !== undefined && got >= bytes ? (ms ?? null) : null;
}

// CPU time the hypervisor gave to others, summed over this machine's CPUs
// (ms, from /proc/stat): where a run is slow for want of the CPUs themselves.
function stealMs(): number {
  const cpu = readFileSync("/proc/stat", "utf8").split("\n")[0]!.trim().split(/\s+/);
  return Number(cpu[8] ?? 0) * 10;
}

const spanOf = (times: number[]) => (times.length > 1 ? times[times.length - 1]! - times[0]! : 0);

// Frames a second over the first `ms` from the first frame.
function fpsWithin(times: number[], ms: number): number {
  const inside = times.filter((t) => t <= times[0]! + ms);
  return frameFigures(inside).fps;
}

function writeFlood(file: string, total = TOTAL): number {
  const line = eval(LINE) as (i: number) => string;
  const fd = openSync(file, "w");
  let size = 0;
  let lines = 0;
  let batch = "";
  for (let i = 0; size < total; i++) {
    const l = `${line(i)}\n`;
    batch += l;
    size += Buffer.byteLength(l);
    lines++;
    if (batch.length > 1 << 20) {
      writeSync(fd, batch);
      batch = "";
    }
  }
  writeSync(fd, batch);
  closeSync(fd);
  return lines;
}

// The terminal's counts so far: the times it took the shadow's state and the
// bytes it was never handed.
function feedCounts(app: App, id: string): Promise<{ restores: number; undrawn: number }> {
  return app.execute(
    `const box = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box');
     return { restores: Number(box?.dataset.restores ?? 0), undrawn: Number(box?.dataset.undrawn ?? 0) };`,
    [id],
  );
}

test("terminal flood", async () => {
  for (let run = 1; run <= RUNS; run++) {
    const app = await startApp({ name: `bench-flood-${run}`, env: { SHELL: "/bin/bash" } });
    try {
      // BENCH_WEBGL=1: the focused terminal draws with WebGL, as Settings › Terminals can say (off by default).
      if (process.env.BENCH_WEBGL === "1") await app.execute("localStorage.setItem('corvex.terminal.webgl', '1')");
      mkdirSync(workFolder(app), { recursive: true });
      const floodFile = join(workFolder(app), "flood.txt");
      const lines = writeFlood(floodFile);
      const id = await startShell(app, workFolder(app));
      // The floor draws the same grid as the workspace's terminal (xterm alone
      // would be 80 by 24, a third of the cells): the shell's own size for it.
      await typeIn(app, id, `clear; stty size${Key.Enter}`);
      const [rows, cols] = await app.waitFor("the terminal's size", async () => {
        const line = (await terminalLines(app, id)).map((l) => l.trim()).find((l) => /^\d+ \d+$/.test(l));
        return line ? line.split(" ").map(Number) : null;
      });
      // Growth counts from before the warm-up: what the page keeps of it too.
      const idleMiB = webProcessMiB(app);
      writeFlood(join(workFolder(app), "warm.txt"), WARM);
      await typeIn(app, id, `clear; cat warm.txt; echo WARM-$((40+2))-DONE${Key.Enter}`);
      await app.waitFor("the warm-up's end", () =>
        app.execute<boolean>(
          `const box = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box');
           return !!box?.screenLines && box.screenLines().some((l) => l.trim() === 'WARM-42-DONE') && box.dataset.skipping !== '1';`,
          [id],
        ), 300_000);
      const ptyBefore = ptyAloneMs(floodFile, TOTAL);
      // What else ran on these cores, just before the workspace's flood
      // (waited for to be at rest, for a while) and just after the floor's.
      const loadBefore = await restingCores();
      let peakMiB = idleMiB;
      const sampler = setInterval(() => (peakMiB = Math.max(peakMiB, webProcessMiB(app) || 0)), 200);

      // The workspace: from the key that starts `cat` to the marker on screen.
      // The command is typed first and the clock starts at its Enter: typed
      // key by key through the driver, its 47 keys and their echoes took a
      // tenth of the flood's time, which the floor's writes never pay.
      const typingFrom = Date.now();
      await typeIn(app, id, "clear; cat flood.txt; echo FLOOD-$((40+2))-DONE");
      await app.waitFor("the command typed", async () => (await terminalLines(app, id)).some((l) => l.endsWith("echo FLOOD-$((40+2))-DONE")));
      const typingMs = Date.now() - typingFrom;
      await app.execute(`${MONITOR}
        window.__done = null;
        window.__shown = null;
        window.__floodAt = null;
        // The tab's box: under a flood the xterm may be drawn afresh; a WebGL
        // canvas has no rows to observe, so each frame reads what is on screen.
        const box = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box');
        // The marker as the shell prints it; the typed command line holds only its recipe.
        // Done once the marker is on screen and the terminal no longer waits
        // for the state of bytes it never drew: then every byte is parsed.
        const look = (t) => {
          if (window.__done) return;
          if (!window.__floodAt && box.screenLines && box.screenLines().some((l) => / the quick brown fox /.test(l))) window.__floodAt = t;
          if (!window.__shown && box.screenLines && box.screenLines().some((l) => l.trim() === 'FLOOD-42-DONE')) window.__shown = t;
          if (window.__shown && box.dataset.skipping !== '1') window.__done = t;
          else requestAnimationFrame(look);
        };
        requestAnimationFrame(look);
        window.__t0 = performance.now();`, [id]);
      const before = await feedCounts(app, id);
      const wsSteal = stealMs();
      const wsThreads = webThreadMs(app);
      const wsMain = mainThreadMs(app);
      await typeIn(app, id, Key.Enter);
      await app.waitFor("the flood's end on screen", () => app.execute<number | null>("return window.__done"), 600_000);
      const wsMs = await app.execute<number>("return window.__done - window.__t0");
      // The marker on screen before the shadow had parsed everything before it.
      const shownMs = await app.execute<number>("return window.__shown - window.__t0");
      // Every byte is parsed: the xterm's own or, where it fell behind, the
      // shadow's (which the xterm then went on from).
      const after = await feedCounts(app, id);
      const feed = { restores: after.restores - before.restores, undrawn: after.undrawn - before.undrawn };
      const wsStolen = stealMs() - wsSteal;
      const wsThreadMs = threadMsSince(wsThreads, webThreadMs(app));
      const wsMainMs = threadMsSince(wsMain, mainThreadMs(app));
      const wsTimes = await stopFrames(app);
      const wsFloodAt = await app.execute<number | null>("return window.__floodAt");
      const wsFrames = frameFigures(wsTimes);
      // Which renderer drew the flood: WebGL where the engine has it.
      const renderer = await app.execute<string | null>(
        `return document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box')?.dataset.renderer ?? null`,
        [id],
      );
      clearInterval(sampler);
      const wsPeak = peakMiB;
      await app.waitFor("the shell again", async () => (await terminalLines(app, id)).some((l) => /[$#]$/.test(l)));
      // What the flood left held: the garbage of the flood is mostly collected
      // five seconds on, so this is the page's own keep (logs, scrollback).
      await new Promise((r) => setTimeout(r, 5000));
      const wsAfter = webProcessMiB(app);
      const ptyAfter = ptyAloneMs(floodFile, TOTAL);

      // The floor: a bare xterm of the same size and grid in the same page, the same lines.
      peakMiB = webProcessMiB(app);
      const floorStart = peakMiB;
      const sampler2 = setInterval(() => (peakMiB = Math.max(peakMiB, webProcessMiB(app) || 0)), 200);
      const floorSteal = stealMs();
      const floorThreads = webThreadMs(app);
      // Started in the page and polled: it runs longer than a script may.
      await app.execute(
        `const [total, chunks, cols, rows] = arguments;
         window.__floor = null;
         const done = (r) => { window.__floor = r; };
         const line = ${LINE};
         const box = document.querySelector('.term-box').getBoundingClientRect();
         (async () => {
           let Terminal = null;
           for (const name of chunks) {
             const m = await import(new URL('assets/' + name, location.href).href);
             for (const v of Object.values(m)) if (typeof v === 'function' && v.prototype && v.prototype.loadAddon) Terminal = v;
             if (Terminal) break;
           }
           const host = document.createElement('div');
           Object.assign(host.style, { position: 'fixed', left: box.left + 'px', top: box.top + 'px', width: box.width + 'px', height: box.height + 'px', zIndex: 100, background: '#fff' });
           document.body.append(host);
           const term = new Terminal({ cols, rows, fontFamily: '"JetBrains Mono Variable", monospace', fontSize: 13, lineHeight: 1.15, scrollback: 5000 });
           term.open(host);
           // The bytes are made before the clock starts: the workspace's come
           // from a program, so making them is no part of the terminal's time.
           const enc = new TextEncoder();
           const batches = [];
           let i = 0, made = 0;
           while (made < total) {
             let batch = '';
             while (batch.length < (1 << 20) && made + batch.length < total) batch += line(i++) + '\\r\\n';
             const bytes = enc.encode(batch);
             made += bytes.length;
             batches.push(bytes);
           }
           const times = [];
           let on = true;
           const tick = (t) => { if (!on) return; times.push(t); requestAnimationFrame(tick); };
           requestAnimationFrame(tick);
           const t0 = performance.now();
           for (const bytes of batches) {
             await new Promise((r) => { for (let at = 0; at < bytes.length; at += 65536) term.write(bytes.subarray(at, at + 65536), at + 65536 >= bytes.length ? r : undefined); });
           }
           const ms = performance.now() - t0;
           on = false;
           term.dispose();
           host.remove();
           done({ ms, frames: times });
         })().catch((e) => done({ ms: -1, frames: [], error: String(e) }));`,
        [TOTAL, xtermChunks(), cols, rows],
      );
      const floor = await app.waitFor("the bare xterm's end", () => app.execute<{ ms: number; frames: number[]; error?: string } | null>("return window.__floor"), 900_000);
      if (floor.error) throw new Error(floor.error);
      const floorStolen = stealMs() - floorSteal;
      // A moment after the floor, whose page still collects its garbage.
      await new Promise((r) => setTimeout(r, 2000));
      const loadAfter = await coreLoad();
      const floorThreadMs = threadMsSince(floorThreads, webThreadMs(app));
      clearInterval(sampler2);
      const floorFrames = frameFigures(floor.frames);
      // The workspace's frames count from the key that starts the flood (a
      // quiet moment at the full rate), and it is through the flood in a
      // fraction of the floor's time: the same span of each side's flood
      // compares like with like.
      // The workspace's span begins with the first frame that shows the flood,
      // not with the key that starts it.
      const floodTimes = wsTimes.filter((t) => t >= (wsFloodAt ?? 0));
      const span = Math.min(spanOf(floodTimes), spanOf(floor.frames));
      const sameSpan = { ms: Math.round(span), workspaceFps: +fpsWithin(floodTimes, span).toFixed(1), floorFps: +fpsWithin(floor.frames, span).toFixed(1) };
      const mib = TOTAL / (1024 * 1024);
      record("terminal-flood", {
        run,
        lines,
        renderer,
        grid: { cols, rows },
        workspace: { typedBeforeMs: typingMs, ms: Math.round(wsMs), markerShownMs: Math.round(shownMs), mibPerS: +(mib / (wsMs / 1000)).toFixed(1), fps: +wsFrames.fps.toFixed(1), maxGapMs: Math.round(wsFrames.maxGapMs), p95GapMs: Math.round(wsFrames.p95GapMs) },
        floor: { ms: Math.round(floor.ms), mibPerS: +(mib / (floor.ms / 1000)).toFixed(1), fps: +floorFrames.fps.toFixed(1), maxGapMs: Math.round(floorFrames.maxGapMs) },
        sameSpan: { ...sameSpan, fpsRatio: +(sameSpan.workspaceFps / sameSpan.floorFps).toFixed(2) },
        throughputRatio: +(floor.ms / wsMs).toFixed(2),
        // Both sides parse every byte; the workspace's xterm draws what it reaches in time.
        parsedMiB: { workspaceXterm: +((TOTAL - feed.undrawn) / 1048576).toFixed(1), workspaceShadowOnly: +(feed.undrawn / 1048576).toFixed(1), floor: mib, restores: feed.restores },
        ptyAloneMs: { before: ptyBefore, after: ptyAfter },
        stolenMs: { workspace: wsStolen, floor: floorStolen },
        load: { before: loadBefore, after: loadAfter },
        // Where each side's time went, by the web process's threads.
        webThreadMs: { workspace: wsThreadMs, floor: floorThreadMs },
        mainThreadMs: { workspace: wsMainMs },
        webProcessMiB: { idle: Math.round(idleMiB), peakWorkspace: Math.round(wsPeak), growthWorkspace: Math.round(wsPeak - idleMiB), keptWorkspace: Math.round(wsAfter - idleMiB), peakFloor: Math.round(peakMiB), growthFloor: Math.round(peakMiB - floorStart) },
      });
    } finally {
      await app.stop();
    }
  }
});
