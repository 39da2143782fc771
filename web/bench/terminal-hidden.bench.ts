// The same output (BENCH_MIB MiB, 32 by default, of the flood's coloured
// lines through `cat`) to a shown terminal and then to the same terminal
// hidden behind another session: the main and web processes' CPU per MiB of
// each, and their ratios (hidden to shown: the page's aim is at most 1/5, the
// main process's at most 1.2). Then the hidden terminal is shown again: how
// long until its last line is on screen. Run under `taskset -c ...`.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "vitest";
import { type App, Key, startApp } from "../e2e/harness/app";
import { record, startShell, terminalLines, threadMsSince, typeIn, webThreadMs, workFolder } from "./common";
import { appPids, cpuSince, machine, sampleCpu } from "./terminal-machine";

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const MIB = Number(process.env.BENCH_MIB ?? 32);
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

function writeOutput(file: string): number {
  const parts: string[] = [];
  let size = 0;
  for (let i = 0; size < MIB * 1024 * 1024; i++) {
    const l = `\x1b[3${i % 8}m${String(i).padStart(8, "0")}\x1b[0m ${"the quick brown fox jumps over the lazy dog 0123456789 ".repeat(2 - (i % 2))}|\n`;
    parts.push(l);
    size += l.length;
  }
  writeFileSync(file, parts.join(""));
  return size;
}

const ended = async (app: App, id: string) => (await terminalLines(app, id)).includes("END-42");

test("hidden terminal output", async () => {
  for (let run = 1; run <= RUNS; run++) {
    const app = await startApp({ name: `bench-hidden-${run}`, env: { SHELL: "/bin/bash" } });
    try {
      const folder = workFolder(app);
      mkdirSync(folder, { recursive: true });
      const bytes = writeOutput(join(folder, "out.txt"));
      const other = await startShell(app, folder);
      const id = await startShell(app, folder);
      const before = machine();
      const pids = appPids(app);
      const command = (done: string) => `clear; cat out.txt; echo END-$((6*7)); touch ${done}${Key.Enter}`;

      // Shown: until the last line is on screen.
      let from = sampleCpu(pids);
      let threads = webThreadMs(app);
      await typeIn(app, id, command("shown.done"));
      await app.waitFor("the end on screen", () => ended(app, id), 600_000);
      const shown = cpuSince(from, pids);
      const shownThreads = threadMsSince(threads, webThreadMs(app));

      // Hidden: the command starts a moment after the other session is shown.
      await typeIn(app, id, `clear; sleep 1; ${command("hidden.done")}`);
      await app.click(`[data-testid="session-row-${other}"]`);
      from = sampleCpu(pids);
      threads = webThreadMs(app);
      await app.waitFor("the end of the hidden output", () => existsSync(join(folder, "hidden.done")), 600_000);
      // What the pty and the page still had on their way.
      await pause(1000);
      const hidden = cpuSince(from, pids);
      const hiddenThreads = threadMsSince(threads, webThreadMs(app));

      // Shown again: its log replayed.
      const t0 = performance.now();
      await app.click(`[data-testid="session-row-${id}"]`);
      await app.waitFor("the end on screen again", () => ended(app, id), 120_000);
      const showMs = performance.now() - t0;

      const mib = bytes / (1024 * 1024);
      const per = (d: { mainMs: number; webMs: number }) => ({ mainMsPerMiB: +(d.mainMs / mib).toFixed(2), webMsPerMiB: +(d.webMs / mib).toFixed(2) });
      const s = per(shown);
      const h = per(hidden);
      record("terminal-hidden", {
        run,
        machine: { ...before, after: machine() },
        mib: +mib.toFixed(1),
        // The web process's ms by thread.
        shown: { ...s, wallMs: Math.round(shown.wallMs), stolenMs: shown.stolenMs, webThreadsMs: shownThreads },
        hidden: { ...h, wallMs: Math.round(hidden.wallMs), stolenMs: hidden.stolenMs, webThreadsMs: hiddenThreads },
        webHiddenToShown: +(h.webMsPerMiB / s.webMsPerMiB).toFixed(3),
        mainHiddenToShown: +(h.mainMsPerMiB / s.mainMsPerMiB).toFixed(3),
        showAgainMs: Math.round(showMs),
      });
    } finally {
      await app.stop();
    }
  }
});
