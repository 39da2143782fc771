// Key → echo painted in the shown terminal while 8 hidden sessions stream,
// beside its floor: the same with the 8 sessions quiet. From the key's
// event to the first frame after its echo is in the terminal's rows.
// Beside the latencies, the streams' rate while nobody types and while the
// keys are typed: the person's keys come first, and the figures say how much
// the streams gave up for it.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "vitest";
import { type App, Key, startApp } from "../e2e/harness/app";
import { record, startShell, typeIn, workFolder } from "./common";

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
// Enough keys that the 99th percentile is not the largest one.
const KEYS = Number(process.env.BENCH_KEYS ?? 300);
const QUIET_MS = 3000;

// A stream that prints lines without end and, every 100 ms, appends the
// monotonic clock (ms) and the bytes written so far to its rate file: the
// pty takes them only as fast as the app reads it.
const STREAM = `import os, sys, time
out = open(sys.argv[1], "a", buffering=1)
line = b"".join(b"%d\\n" % i for i in range(1, 2001))
n = 0
last = 0.0
while True:
    n += os.write(1, line)
    now = time.monotonic()
    if now - last >= 0.1:
        out.write("%d %d\\n" % (now * 1000, n))
        last = now
`;

// MiB per second of all streams together between two monotonic times (ms).
function rate(files: string[], from: number, to: number): number {
  let bytes = 0;
  for (const f of files) {
    const rows = readFileSync(f, "utf8").trim().split("\n").map((l) => l.split(" ").map(Number) as [number, number]);
    const at = (t: number) => rows.filter(([ms]) => ms <= t).at(-1)?.[1] ?? 0;
    bytes += at(to) - at(from);
  }
  return +(bytes / 1048576 / ((to - from) / 1000)).toFixed(2);
}

const nowMs = () => Number(process.hrtime.bigint() / 1_000_000n);
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Types `#tag` and then KEYS letters, each after the last one's echo: the
// latencies of the letters. The tag keeps each call's line apart from an
// earlier call's still on screen (which holds every prefix of the letters).
async function latencies(app: App, id: string, tag: string): Promise<Timed> {
  await app.execute(
    `window.__lat = []; window.__came = []; window.__k = null; window.__want = null;
     window.__watched ||= {};
     if (!window.__watched[arguments[0]]) {
       window.__watched[arguments[0]] = true;
       // Read each frame: a WebGL canvas has no rows to observe. The rows are
       // joined as they are, so a typed line that wraps still matches.
       const box = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box');
       document.addEventListener('keydown', () => { window.__k = performance.now(); window.__heard = null; }, true);
       // When the echo's bytes reached the page: the rest of the wait is the page's.
       window.corvex.listen('pty-output', (e) => { if (e.payload.id === arguments[0] && window.__k !== null && window.__heard === null) window.__heard = performance.now(); });
       const look = () => {
         if (window.__k !== null && window.__want !== null && box.screenLines && box.screenLines().join('').includes(window.__want)) {
           const k = window.__k; window.__k = null;
           const heard = window.__heard;
           requestAnimationFrame((t) => { window.__lat.push(t - k); window.__came.push(heard === null ? null : heard - k); });
         }
         requestAnimationFrame(look);
       };
       requestAnimationFrame(look);
     }`,
    [id],
  );
  let typed = `#${tag}`;
  await app.execute("window.__want = arguments[0]", [typed]);
  await typeIn(app, id, typed);
  await app.waitFor("the tag's echo", async () => (await app.execute<number>("return window.__lat.length")) > 0, 10_000);
  await app.execute("window.__lat = []; window.__came = []");
  const letters = "abcdefghij";
  for (let i = 0; i < KEYS; i++) {
    const c = letters[i % letters.length]!;
    typed += c;
    await app.execute("window.__want = arguments[0]", [typed]);
    const before = await app.execute<number>("return window.__lat.length");
    await typeIn(app, id, c);
    await app.waitFor("the echo", async () => (await app.execute<number>("return window.__lat.length")) > before, 10_000);
  }
  await typeIn(app, id, `${Key.Control}c`);
  return app.execute<Timed>("return { lat: window.__lat, came: window.__came }");
}

// Each key's wait, and when its echo's bytes reached the page (null: not seen).
interface Timed {
  lat: number[];
  came: (number | null)[];
}

function figures({ lat: l, came }: Timed) {
  const s = [...l].sort((a, b) => a - b);
  const at = (q: number) => +(s[Math.min(s.length - 1, Math.floor(s.length * q))] ?? NaN).toFixed(1);
  // The slowest keys and where they came in the run: a stall that comes at
  // one moment each run tells its cause apart from a slow path on every key.
  const slowest = l
    .map((ms, key) => ({ key, ms: +ms.toFixed(1), bytesCameMs: came[key] == null ? null : +came[key]!.toFixed(1) }))
    .sort((a, b) => b.ms - a.ms)
    .slice(0, 4);
  // When the median key's echo reached the page: the rest of its wait is the page's own.
  const heard = came.filter((c): c is number => c != null).sort((a, b) => a - b);
  const bytesCameMedian = heard.length ? +heard[Math.floor(heard.length / 2)]!.toFixed(1) : null;
  return { median: at(0.5), p99: at(0.99), max: at(1), keys: s.length, bytesCameMedian, slowest };
}

test("typing with hidden sessions streaming", async () => {
  for (let run = 1; run <= RUNS; run++) {
    const app = await startApp({ name: `bench-typing-${run}`, env: { SHELL: "/bin/bash" } });
    try {
      if (process.env.BENCH_WEBGL === "1") await app.execute("localStorage.setItem('corvex.terminal.webgl', '1')");
      const hidden: string[] = [];
      for (let i = 0; i < 8; i++) hidden.push(await startShell(app, workFolder(app)));
      const shown = await startShell(app, workFolder(app));
      const quiet = figures(await latencies(app, shown, "quiet"));
      // The 8 others print without end while hidden behind the shown tab.
      const script = join(workFolder(app), "stream.py");
      writeFileSync(script, STREAM);
      const rates = hidden.map((_, i) => join(workFolder(app), `rate-${i}.txt`));
      for (const [i, id] of hidden.entries()) {
        await app.click(`[data-testid="session-row-${id}"]`);
        writeFileSync(rates[i]!, "");
        await typeIn(app, id, `python3 ${script} ${rates[i]}${Key.Enter}`);
      }
      await app.click(`[data-testid="session-row-${shown}"]`);
      // A bench may wait on the clock: the streams' rate with nobody typing.
      await pause(1000);
      const quietFrom = nowMs();
      await pause(QUIET_MS);
      const quietTo = nowMs();
      const streaming = figures(await latencies(app, shown, "busy"));
      const typedTo = nowMs();
      for (const id of hidden) {
        await app.click(`[data-testid="session-row-${id}"]`);
        await typeIn(app, id, `${Key.Control}c`);
      }
      const streams = { quietMiBPerS: rate(rates, quietFrom, quietTo), typingMiBPerS: rate(rates, quietTo, typedTo) };
      record("typing", { run, streaming8Hidden: streaming, floorQuiet: quiet, streams: { ...streams, typingToQuiet: +(streams.typingMiBPerS / streams.quietMiBPerS).toFixed(2) } });
    } finally {
      await app.stop();
    }
  }
});
