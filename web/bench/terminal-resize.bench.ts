// A shown terminal resized BENCH_RESIZES times (300 by default), each time to
// another width and its xterm fitted again: the web process's memory before,
// every hundred resizes and once it settled. Every resize writes the xterm's
// sizes afresh into a stylesheet, and WebKit holds memory for each sheet it
// sees change: this says whether that adds up.
import { mkdirSync } from "node:fs";
import { test } from "vitest";
import { startApp } from "../e2e/harness/app";
import { record, startShell, webProcessMiB, workFolder } from "./common";

const RESIZES = Number(process.env.BENCH_RESIZES ?? 300);
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const SETTLE_MS = 5000;

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

test("terminal resize", async () => {
  for (let run = 1; run <= RUNS; run++) {
    const app = await startApp({ name: `bench-resize-${run}`, env: { SHELL: "/bin/bash" } });
    try {
      mkdirSync(workFolder(app), { recursive: true });
      const id = await startShell(app, workFolder(app));
      const box = `document.querySelector('[data-testid="terminal-${id}"] .term-box')`;
      const screenWidth = () => app.execute<number>(`return ${box}.querySelector('.xterm-screen').getBoundingClientRect().width`);
      const sheets = () => app.execute<number>("return document.styleSheets.length");
      await pause(SETTLE_MS);
      const before = { mib: Math.round(webProcessMiB(app)), sheets: await sheets() };
      const every100: number[] = [];
      let width = await screenWidth();
      for (let i = 1; i <= RESIZES; i++) {
        // Twenty widths 20 px apart, each step 140 or 260 px from the last: the columns change every time.
        const px = 640 + ((i * 7) % 20) * 20;
        await app.execute(`${box}.style.maxWidth = '${px}px'`);
        width = await app.waitFor(`the terminal fitted to ${px} px`, async () => {
          const now = await screenWidth();
          return now !== width ? now : false;
        });
        if (i % 100 === 0) every100.push(Math.round(webProcessMiB(app)));
      }
      await pause(SETTLE_MS);
      const settled = { mib: Math.round(webProcessMiB(app)), sheets: await sheets() };
      record("terminal-resize", { run, resizes: RESIZES, before, every100MiB: every100, settled, growthMiB: settled.mib - before.mib });
    } finally {
      await app.stop();
    }
  }
});
