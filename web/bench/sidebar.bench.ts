// 500 sessions in the sidebar beside its floor of 20, in two windows up at
// once: the frames while each list is scrolled two rows a frame through the
// same view, and the time from the page's start until the restored list is
// on screen.
import { test } from "vitest";
import { type App, startApp } from "../e2e/harness/app";
import { frameFigures, pooledFrames, record } from "./common";

const RUNS = Number(process.env.BENCH_RUNS ?? 3);

function workspace(n: number): string {
  const projects = Array.from({ length: 10 }, (_, p) => ({ root: `/work/project-${p}`, name: `project-${p}` }));
  const sessions = Array.from({ length: n }, (_, i) => ({
    id: `s-bench-${i}`,
    kind: "terminal",
    agent: i % 3 ? "shell" : "claude",
    title: `Session ${i} fixing thing number ${i}`,
    cwd: i % 4 ? `/work/project-${i % 10}` : `/work/project-${i % 10}/wt-${i % 5}`,
    ...(i % 4 ? {} : { worktree: `/work/project-${i % 10}/wt-${i % 5}` }),
    projectRoot: `/work/project-${i % 10}`,
    createdAt: i,
  }));
  return JSON.stringify({ projects, sessions, layout: { tabs: [], active: [null, null], split: false } });
}

// Started in the page and polled: on a busy machine it outlasts a script's limit.
const SCROLL = `window.__side = null;
     const done = (r) => { window.__side = r; };
     const list = document.querySelector('.side-list');
     // The same view and the same steps for both lists: only their length
     // differs. Both overflow a view of ten rows; each frame moves two rows.
     list.style.flex = 'none';
     list.style.height = '260px';
     const times = [], scripted = [];
     let step = 0;
     const max = list.scrollHeight - list.clientHeight;
     const steps = 90;
     const tick = (t) => {
       times.push(t);
       const s = performance.now();
       // Back and forth between the ends: the short list's whole scroll is
       // two rows, and wrapping round moved it a pixel a frame.
       const at = max > 0 ? (step * 52) % (2 * max) : 0;
       list.scrollTop = at <= max ? at : 2 * max - at;
       list.dispatchEvent(new Event('scroll'));
       scripted.push(performance.now() - s);
       if (++step < steps * 2) requestAnimationFrame(tick);
       else done({ times, rows: document.querySelectorAll('[data-testid^=session-row-]').length, scripted });
     };
     requestAnimationFrame(tick);`;

// Scroll passes over each list, the two lists' taken by turns while both
// pages are up: what the machine does meanwhile falls on both.
const PASSES = 3;

async function shown(app: App): Promise<number> {
  await app.waitFor("the restored list", () => app.execute<boolean>(`return document.querySelectorAll('[data-testid^=session-row-]').length > 0`), 60_000);
  return app.execute<number>("return performance.now()");
}

async function scroll(app: App, pass: string) {
  await app.execute(SCROLL);
  return app.waitFor(`the ${pass} scroll's end`, () => app.execute<{ times: number[]; rows: number; scripted: number[] } | null>("return window.__side"), 300_000);
}

test("sidebar at scale", async () => {
  const sizes = [20, 500];
  for (let run = 1; run <= RUNS; run++) {
    const out: Record<string, unknown> = { run };
    const apps: App[] = [];
    try {
      const shownAt: number[] = [];
      for (const n of sizes) {
        const app = await startApp({ name: `bench-sidebar-${n}-${run}`, data: { "workspace.json": workspace(n) } });
        apps.push(app);
        shownAt.push(await shown(app));
      }
      // A first pass of each runs the same scroll unmeasured: a page's first
      // scroll compiles its code and meets what its start left to do, and
      // the longer list's start leaves more (measured first, it drew 50-55
      // frames a second where the short list drew 60; after a first pass,
      // 57-59).
      for (const app of apps) await scroll(app, "first");
      const passes = sizes.map(() => [] as { times: number[]; rows: number; scripted: number[] }[]);
      for (let p = 0; p < PASSES; p++)
        for (const [i, app] of apps.entries()) passes[i]!.push(await scroll(app, "measured"));
      for (const [i, n] of sizes.entries()) {
        const f = pooledFrames(passes[i]!.map((r) => r.times));
        const sorted = passes[i]!.flatMap((r) => r.scripted).sort((a, b) => a - b);
        out[`n${n}`] = {
          shownAtMs: Math.round(shownAt[i]!),
          fps: +f.fps.toFixed(1),
          p95GapMs: +f.p95GapMs.toFixed(1),
          maxGapMs: +f.maxGapMs.toFixed(1),
          passP95GapMs: passes[i]!.map((r) => +frameFigures(r.times).p95GapMs.toFixed(1)),
          scrollScriptP95Ms: +(sorted[Math.floor(sorted.length * 0.95)] ?? 0).toFixed(2),
          rowsInDom: passes[i]![passes[i]!.length - 1]!.rows,
        };
      }
    } finally {
      // Every window stopped, and a stop that failed still told.
      const stopped = await Promise.allSettled(apps.map((app) => app.stop()));
      const failed = stopped.find((s) => s.status === "rejected");
      if (failed) throw failed.reason;
    }
    record("sidebar", out);
  }
});
