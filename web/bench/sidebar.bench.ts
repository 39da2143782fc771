// 500 sessions in the sidebar beside its floor of 20: the frames while the
// list is scrolled two rows a frame through the same view, and the time from
// the page's start until the restored list is on screen.
import { test } from "vitest";
import { type App, startApp } from "../e2e/harness/app";
import { frameFigures, record } from "./common";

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

async function measure(app: App, n: number) {
  await app.waitFor("the restored list", () => app.execute<boolean>(`return document.querySelectorAll('[data-testid^=session-row-]').length > 0`), 60_000);
  const shownAt = await app.execute<number>("return performance.now()");
  // A first pass runs the same scroll unmeasured: a page's first scroll
  // compiles its code and meets what its start left to do, and the longer
  // list's start leaves more (measured first, it drew 50-55 frames a second
  // where the short list drew 60; after a first pass, 57-59).
  await scroll(app, "first");
  return { ...(await scroll(app, "measured")), shownAt, n };
}

async function scroll(app: App, pass: string) {
  await app.execute(SCROLL);
  return app.waitFor(`the ${pass} scroll's end`, () => app.execute<{ times: number[]; rows: number; scripted: number[] } | null>("return window.__side"), 300_000);
}

test("sidebar at scale", async () => {
  for (let run = 1; run <= RUNS; run++) {
    const out: Record<string, unknown> = { run };
    for (const n of [20, 500]) {
      const app = await startApp({ name: `bench-sidebar-${n}-${run}`, data: { "workspace.json": workspace(n) } });
      try {
        const r = await measure(app, n);
        const f = frameFigures(r.times);
        const sorted = [...r.scripted].sort((a, b) => a - b);
        out[`n${n}`] = {
          shownAtMs: Math.round(r.shownAt),
          fps: +f.fps.toFixed(1),
          p95GapMs: +f.p95GapMs.toFixed(1),
          maxGapMs: +f.maxGapMs.toFixed(1),
          scrollScriptP95Ms: +(sorted[Math.floor(sorted.length * 0.95)] ?? 0).toFixed(2),
          rowsInDom: r.rows,
        };
      } finally {
        await app.stop();
      }
    }
    record("sidebar", out);
  }
});
