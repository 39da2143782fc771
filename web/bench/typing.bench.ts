// Key → echo painted in the shown terminal while 8 hidden sessions stream,
// beside its floor: the same with the 8 sessions quiet. From the key's
// event to the first frame after its echo is in the terminal's rows.
import { test } from "vitest";
import { type App, Key, startApp } from "../e2e/harness/app";
import { record, startShell, typeIn, workFolder } from "./common";

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const KEYS = 60;

async function latencies(app: App, id: string): Promise<number[]> {
  await app.execute(
    `window.__lat = []; window.__k = null; window.__want = '';
     // Read each frame: a WebGL canvas has no rows to observe.
     const box = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box');
     document.addEventListener('keydown', () => { window.__k = performance.now(); }, true);
     const look = () => {
       if (window.__k !== null && box.screenLines && box.screenLines().join('\\n').includes(window.__want)) {
         const k = window.__k; window.__k = null;
         requestAnimationFrame((t) => window.__lat.push(t - k));
       }
       requestAnimationFrame(look);
     };
     requestAnimationFrame(look);`,
    [id],
  );
  const letters = "abcdefghij";
  let typed = "#";
  await typeIn(app, id, "#");
  for (let i = 0; i < KEYS; i++) {
    const c = letters[i % letters.length]!;
    typed += c;
    await app.execute("window.__want = arguments[0]", [typed]);
    const before = await app.execute<number>("return window.__lat.length");
    await typeIn(app, id, c);
    await app.waitFor("the echo", async () => (await app.execute<number>("return window.__lat.length")) > before, 10_000);
  }
  await typeIn(app, id, `${Key.Control}c`);
  return app.execute<number[]>("return window.__lat");
}

function figures(l: number[]) {
  const s = [...l].sort((a, b) => a - b);
  const at = (q: number) => +(s[Math.min(s.length - 1, Math.floor(s.length * q))] ?? NaN).toFixed(1);
  return { median: at(0.5), p99: at(0.99), max: at(1), keys: s.length };
}

test("typing with hidden sessions streaming", async () => {
  for (let run = 1; run <= RUNS; run++) {
    const app = await startApp({ name: `bench-typing-${run}`, env: { SHELL: "/bin/bash" } });
    try {
      if (process.env.BENCH_WEBGL === "1") await app.execute("localStorage.setItem('corvex.terminal.webgl', '1')");
      const hidden: string[] = [];
      for (let i = 0; i < 8; i++) hidden.push(await startShell(app, workFolder(app)));
      const shown = await startShell(app, workFolder(app));
      const quiet = figures(await latencies(app, shown));
      // The 8 others print without end while hidden behind the shown tab.
      for (const id of hidden) {
        await app.click(`[data-testid="session-row-${id}"]`);
        await typeIn(app, id, `while :; do seq 1 2000; done${Key.Enter}`);
      }
      await app.click(`[data-testid="session-row-${shown}"]`);
      const streaming = figures(await latencies(app, shown));
      for (const id of hidden) {
        await app.click(`[data-testid="session-row-${id}"]`);
        await typeIn(app, id, `${Key.Control}c`);
      }
      record("typing", { run, streaming8Hidden: streaming, floorQuiet: quiet });
    } finally {
      await app.stop();
    }
  }
});
