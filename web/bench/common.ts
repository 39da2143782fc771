import { execFileSync } from "node:child_process";
// What the benchmarks share: the page-side frame monitor, the web process's
// memory, the figures' record, and starting shell sessions from the dialog.
import { appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { availableParallelism, loadavg } from "node:os";
import { join } from "node:path";
import { type App, Key, paths } from "../e2e/harness/app";
import { processesMarked } from "../e2e/harness/processes";

// Frames as the page sees them: every animation frame's time, from start to stop.
export const MONITOR = `
  window.__frames = { times: [], on: true };
  const tick = (t) => { if (!window.__frames.on) return; window.__frames.times.push(t); requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
`;

export interface Frames {
  fps: number;
  maxGapMs: number;
  p95GapMs: number;
  frames: number;
}

export function frameFigures(times: number[]): Frames {
  const gaps = times.slice(1).map((t, i) => t - times[i]!);
  const sorted = [...gaps].sort((a, b) => a - b);
  const span = (times[times.length - 1]! - times[0]!) / 1000;
  return {
    frames: times.length,
    fps: span > 0 ? (times.length - 1) / span : 0,
    maxGapMs: sorted[sorted.length - 1] ?? 0,
    p95GapMs: sorted[Math.floor(sorted.length * 0.95)] ?? 0,
  };
}

// Several runs' frames as one set: gaps only within a run (what lies
// between two runs is not drawing), the rate over the runs' spans together.
export function pooledFrames(runs: number[][]): Frames {
  const gaps = runs.flatMap((times) => times.slice(1).map((t, i) => t - times[i]!)).sort((a, b) => a - b);
  const span = runs.reduce((s, times) => s + (times.length > 1 ? times[times.length - 1]! - times[0]! : 0), 0) / 1000;
  return {
    frames: gaps.length + runs.length,
    fps: span > 0 ? gaps.length / span : 0,
    maxGapMs: gaps[gaps.length - 1] ?? 0,
    p95GapMs: gaps[Math.floor(gaps.length * 0.95)] ?? 0,
  };
}

export async function stopFrames(app: App): Promise<number[]> {
  return app.execute<number[]>("window.__frames.on = false; return window.__frames.times;");
}

// Resident memory of the app's web process, in MiB.
export function webProcessMiB(app: App): number {
  // The largest of them: a sandbox wrapper shares the name.
  let kb = NaN;
  for (const p of processesMarked(app.root).filter((p) => p.command.includes("WebKitWebProcess"))) {
    try {
      const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p.pid}/status`, "utf8"))?.[1] ?? NaN);
      if (!(rss <= kb)) kb = rss;
    } catch {
      // gone meanwhile
    }
  }
  return kb / 1024;
}

// The web process's resident size taken apart (MiB): anonymous, file and
// shared pages, its proportional size, and its threads by name (a worker
// is a thread of its own), to say what a figure is made of.
export interface WebProcessParts {
  rss: number;
  pss: number;
  anon: number;
  file: number;
  shmem: number;
  threads: Record<string, number>;
}

export function webProcessParts(app: App): WebProcessParts | null {
  let best: WebProcessParts | null = null;
  for (const p of processesMarked(app.root).filter((p) => p.command.includes("WebKitWebProcess"))) {
    try {
      const status = readFileSync(`/proc/${p.pid}/status`, "utf8");
      const rollup = readFileSync(`/proc/${p.pid}/smaps_rollup`, "utf8");
      const kb = (text: string, key: string) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(text)?.[1] ?? NaN) / 1024;
      const threads: Record<string, number> = {};
      for (const t of readdirSync(`/proc/${p.pid}/task`)) {
        try {
          const name = readFileSync(`/proc/${p.pid}/task/${t}/comm`, "utf8").trim().replace(/\d+$/, "#");
          threads[name] = (threads[name] ?? 0) + 1;
        } catch {
          // ended meanwhile
        }
      }
      const parts = {
        rss: +kb(status, "VmRSS").toFixed(2),
        pss: +kb(rollup, "Pss").toFixed(2),
        anon: +kb(status, "RssAnon").toFixed(2),
        file: +kb(status, "RssFile").toFixed(2),
        shmem: +kb(status, "RssShmem").toFixed(2),
        threads,
      };
      if (!best || parts.rss > best.rss) best = parts;
    } catch {
      // gone meanwhile
    }
  }
  return best;
}

// CPU time of one of the app's processes so far by thread name (ms, user
// and system; threads of one name summed, digits at a name's end dropped):
// the web process's page thread, a worker's, the compositor's, the
// collector's; the main process's terminal readers and GTK's thread. Of
// the processes whose command line holds `command`, the busiest (a
// sandbox's wrapper shares the web process's name).
export function threadMs(app: App, command: string): Record<string, number> {
  const tick = 10; // ms per clock tick (USER_HZ is 100 on Linux)
  let best: Record<string, number> = {};
  let bestSum = -1;
  for (const p of processesMarked(app.root).filter((p) => p.command.includes(command))) {
    const out: Record<string, number> = {};
    let sum = 0;
    try {
      for (const t of readdirSync(`/proc/${p.pid}/task`)) {
        try {
          const stat = readFileSync(`/proc/${p.pid}/task/${t}/stat`, "utf8");
          const name = readFileSync(`/proc/${p.pid}/task/${t}/comm`, "utf8").trim().replace(/\d+$/, "#");
          const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
          const ms = (Number(fields[11]) + Number(fields[12])) * tick;
          out[name] = (out[name] ?? 0) + ms;
          sum += ms;
        } catch {
          // ended meanwhile
        }
      }
    } catch {
      continue;
    }
    if (sum > bestSum) {
      best = out;
      bestSum = sum;
    }
  }
  return best;
}

export const webThreadMs = (app: App) => threadMs(app, "WebKitWebProcess");
export const mainThreadMs = (app: App) => threadMs(app, "corvex-workspace");

// What each thread took between two readings of threadMs, of those that took any.
export function threadMsSince(before: Record<string, number>, after: Record<string, number>): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [name, ms] of Object.entries(after)) {
    const d = ms - (before[name] ?? 0);
    if (d > 0) out[name] = d;
  }
  return out;
}

// A figure over its floor's from the same run (for times and gaps, above 1
// is slower; for frame rates, below 1 is).
export function ratio(figure: number, floor: number): number {
  return floor > 0 ? +(figure / floor).toFixed(2) : NaN;
}

// The CPU time the machine's hypervisor took (steal) since the last record,
// as a share of all CPU time: figures taken while it was high say little.
let lastStat = cpuTimes();
function cpuTimes(): { steal: number; total: number } {
  try {
    const cpu = readFileSync("/proc/stat", "utf8").split("\n")[0]!.trim().split(/\s+/).slice(1).map(Number);
    return { steal: cpu[7] ?? 0, total: cpu.reduce((a, b) => a + b, 0) };
  } catch {
    return { steal: 0, total: 0 };
  }
}

// What the figures were taken on: the cores this process may use (as taskset
// set them; the app started from here inherits them) and the machine's load.
export function machine(): { cores: number; cpus: string; load: number[]; stealPct: number } {
  const now = cpuTimes();
  const total = now.total - lastStat.total;
  const stealPct = total > 0 ? +((100 * (now.steal - lastStat.steal)) / total).toFixed(1) : 0;
  lastStat = now;
  let cpus = "";
  try {
    cpus = /Cpus_allowed_list:\s*(\S+)/.exec(readFileSync("/proc/self/status", "utf8"))?.[1] ?? "";
  } catch {
    // not Linux
  }
  return { cores: availableParallelism(), cpus, load: loadavg().map((l) => +l.toFixed(2)), stealPct };
}

// The cores this process may use (as taskset set them), as numbers.
function allowedCores(): number[] {
  const list = machine().cpus;
  const out: number[] = [];
  for (const part of list.split(",").filter(Boolean)) {
    const [lo, hi] = part.split("-").map(Number);
    for (let c = lo!; c <= (hi ?? lo!); c++) out.push(c);
  }
  return out;
}

// Busy and total ticks of each core so far, from /proc/stat.
function coreTicks(): Map<number, { busy: number; total: number }> {
  const out = new Map<number, { busy: number; total: number }>();
  for (const line of readFileSync("/proc/stat", "utf8").split("\n")) {
    const m = /^cpu(\d+)\s+(.*)$/.exec(line);
    if (!m) continue;
    const t = m[2]!.trim().split(/\s+/).map(Number);
    const total = t.reduce((a, b) => a + b, 0);
    out.set(Number(m[1]), { busy: total - (t[3] ?? 0) - (t[4] ?? 0), total });
  }
  return out;
}

// What else ran on this process's cores: their busy share over `ms` (per
// cent of all of them) and the machine's 1-minute load average.
export interface CoreLoad {
  cpus: string;
  busyPct: number;
  load1: number;
}

export async function coreLoad(ms = 1000): Promise<CoreLoad> {
  const cores = allowedCores();
  const a = coreTicks();
  await new Promise((r) => setTimeout(r, ms));
  const b = coreTicks();
  let busy = 0;
  let total = 0;
  for (const c of cores) {
    busy += (b.get(c)?.busy ?? 0) - (a.get(c)?.busy ?? 0);
    total += (b.get(c)?.total ?? 0) - (a.get(c)?.total ?? 0);
  }
  return { cpus: machine().cpus, busyPct: total > 0 ? +((100 * busy) / total).toFixed(1) : 0, load1: +loadavg()[0]!.toFixed(2) };
}

// Below this busy share of its cores a benchmark's cores count as at rest.
export const REST_BUSY_PCT = 5;

// Waits (up to `limitMs`) for this process's cores to be at rest, so that
// a figure is taken at rest when the machine allows it; the load seen last.
export async function restingCores(limitMs = 120_000): Promise<CoreLoad & { waitedMs: number }> {
  const from = Date.now();
  for (;;) {
    const seen = await coreLoad();
    if (seen.busyPct <= REST_BUSY_PCT || Date.now() - from >= limitMs) return { ...seen, waitedMs: Date.now() - from };
  }
}

// Appends one run's figures, with the cores and load they were taken on, to
// <name>.jsonl in the build's artifacts folder (CORVEX_E2E_ARTIFACTS, else
// the test-artifacts folder beside the built program).
export function record(name: string, figures: Record<string, unknown>): void {
  const dir = join(paths().artifacts, "bench");
  mkdirSync(dir, { recursive: true });
  const line = { at: new Date().toISOString(), machine: machine(), ...figures };
  appendFileSync(join(dir, `${name}.jsonl`), `${JSON.stringify(line)}\n`);
  console.log(`${name}: ${JSON.stringify(line)}`);
}

export function terminalLines(app: App, id: string): Promise<string[]> {
  return app.execute<string[]>(
    `const box = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box');
     return box && box.screenLines ? box.screenLines().map((l) => l.trimEnd()) : [];`,
    [id],
  );
}

// Starts a plain shell session in `folder` from the dialog; its id once its prompt shows.
// The sessions' folder: a repository of its own inside the private home.
export function workFolder(app: App): string {
  return join(app.home, "work");
}

export async function startShell(app: App, folder: string): Promise<string> {
  const before = new Set(await app.execute<string[]>("return Array.from(document.querySelectorAll('[data-testid^=session-row-]'), (e) => e.dataset.testid)"));
  await app.click("[data-testid=new-session]");
  await app.waitForElement("form[aria-label='New session']");
  // The dialog starts a session in a folder it knows: a git repository.
  if (!existsSync(join(folder, ".git"))) {
    mkdirSync(folder, { recursive: true });
    const git = (...args: string[]) => execFileSync("git", ["-C", folder, "-c", "user.name=bench", "-c", "user.email=bench@example.invalid", ...args]);
    git("init", "-q", "-b", "main");
    git("commit", "-q", "--allow-empty", "-m", "first");
  }
  await app.type("input[aria-label=Folder]", folder);
  await app.waitForElement("form[aria-label='New session'] [data-testid=folder-facts]");
  await app.click("form[aria-label='New session'] button[type=submit]");
  const id = await app.waitFor("a new session row", async () => {
    const refused = await app.execute<string | null>("return document.querySelector('[data-testid=start-error]')?.textContent ?? null");
    if (refused) throw new Error(`The start was refused: ${refused}`);
    const now = await app.execute<string[]>("return Array.from(document.querySelectorAll('[data-testid^=session-row-]'), (e) => e.dataset.testid)");
    return now.find((t) => !before.has(t))?.replace("session-row-", "");
  });
  await app.waitFor("the prompt", async () => (await terminalLines(app, id)).some((l) => /[$#]$/.test(l)), 30_000);
  return id;
}

export async function typeIn(app: App, id: string, text: string): Promise<void> {
  await app.type(`[data-testid="terminal-${id}"] .xterm-helper-textarea`, text);
}

// What the page's long tasks were made of. Installed once a page (before the
// code to watch registers its callbacks): every timer, frame, idle, event
// listener, mutation observer, promise and worker-message callback, and
// every JSON.parse and message to a worker, timed; the style and layout a
// frame's or a promise's callback left to do is done and timed right after
// it. Beside them the stretches of 30 ms or more the page was busy (the
// near-long ones too; a timer asked for every turn comes back only when the
// page is free). What a stretch holds beyond its callbacks is the page's
// paint, the native side's deliveries, and garbage collection.
export const ATTRIBUTION = `
  if (!window.__attr) {
    const A = (window.__attr = { calls: [], busy: [], all: {}, on: false, looping: false, kick: null });
    const now = () => performance.now();
    const log = (what, t0) => {
      if (!A.on) return;
      const ms = now() - t0;
      const s = (A.all[what] ||= { n: 0, ms: 0, max: 0 });
      s.n++; s.ms += ms; s.max = Math.max(s.max, ms);
      if (ms >= 5) A.calls.push({ what, start: t0, ms: +ms.toFixed(1) });
    };
    const wrap = (what, f) => typeof f !== 'function' ? f : function (...args) { const t0 = now(); try { return f.apply(this, args); } finally { log(typeof what === 'function' ? what(args) : what, t0); } };
    const name = (f) => (f && f.name) || 'anonymous';
    const timeout = window.setTimeout.bind(window);
    window.setTimeout = (f, ms, ...rest) => timeout(wrap('timer ' + (ms | 0) + ' ms ' + name(f), f), ms, ...rest);
    // The style and layout a callback left to do, done and timed right after
    // it (the engine would do it before the frame's paint).
    const layout = (what) => { const t0 = now(); void document.documentElement.offsetHeight; log('style and layout after ' + what, t0); };
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (f) => { const w = wrap('frame callback ' + name(f), f); return raf(function (t) { try { return w.call(this, t); } finally { layout('a frame callback'); } }); };
    // What a promise's settling ran: the page's answers and worker replies
    // reach their views that way.
    const then = Promise.prototype.then;
    Promise.prototype.then = function (ok, no) {
      const w = typeof ok === 'function' ? function (v) { const t0 = now(); try { return ok.call(this, v); } finally { if (now() - t0 >= 1) { log('promise callback ' + name(ok), t0); layout('a promise callback'); } } } : ok;
      return then.call(this, w, no);
    };
    if (window.requestIdleCallback) { const ric = window.requestIdleCallback.bind(window); window.requestIdleCallback = (f, o) => ric(wrap('idle callback ' + name(f), f), o); }
    const wrapped = new WeakMap();
    const add = EventTarget.prototype.addEventListener, remove = EventTarget.prototype.removeEventListener;
    const tag = (t) => (t && t.nodeType === 1 ? t.tagName.toLowerCase() + (t.className && typeof t.className === 'string' ? '.' + t.className.split(' ')[0] : '') : t === window ? 'window' : t === document ? 'document' : (t && t.constructor && t.constructor.name) || '?');
    EventTarget.prototype.addEventListener = function (type, f, o) {
      if (typeof f !== 'function') return add.call(this, type, f, o);
      let w = wrapped.get(f);
      if (!w) { const target = this; w = wrap(() => 'event ' + type + ' on ' + tag(target), f); wrapped.set(f, w); }
      return add.call(this, type, w, o);
    };
    EventTarget.prototype.removeEventListener = function (type, f, o) { return remove.call(this, type, (f && wrapped.get(f)) || f, o); };
    const MO = window.MutationObserver;
    window.MutationObserver = class extends MO { constructor(f) { super(wrap('mutation observer', f)); } };
    const W = window.Worker;
    window.Worker = class extends W {
      set onmessage(f) { super.onmessage = wrap("a worker's answer", f); }
      get onmessage() { return super.onmessage; }
    };
    // A message port's handler: work the page puts off to a task of its own.
    const onmessage = Object.getOwnPropertyDescriptor(MessagePort.prototype, 'onmessage');
    if (onmessage && onmessage.set) Object.defineProperty(MessagePort.prototype, 'onmessage', { ...onmessage, set(f) { const w = wrap('a message port task ' + name(f), f); onmessage.set.call(this, typeof f !== 'function' ? f : function (e) { try { return w.call(this, e); } finally { layout('a message port task'); } }); } });
    const post = W.prototype.postMessage;
    W.prototype.postMessage = wrap('a message to a worker', post);
    const parse = JSON.parse;
    JSON.parse = function (text, reviver) { const t0 = now(); try { return parse.call(JSON, text, reviver); } finally { log('JSON.parse of ' + (typeof text === 'string' ? text.length : 0) + ' chars', t0); } };
    // The watch of turns runs only while it is on: a timer every turn is
    // work of its own in what is measured beside it.
    let at = now();
    const turn = () => { const t = now(); if (A.on && t - at >= 30) A.busy.push({ start: at, ms: +(t - at).toFixed(1) }); at = t; if (A.on) timeout(turn, 0); else A.looping = false; };
    A.kick = () => { if (A.looping) return; A.looping = true; at = now(); timeout(turn, 0); };
  }
`;

export const ATTRIBUTION_START = "window.__attr.calls.length = 0; window.__attr.busy.length = 0; window.__attr.all = {}; window.__attr.on = true; window.__attr.kick();";

// The long tasks since ATTRIBUTION_START, each as its wall-clock start and
// length with the callbacks that ran in it (and when in it they began), then
// every callback summed by kind.
export async function longTasks(app: App): Promise<string[]> {
  const { calls, busy, all, origin } = await app.execute<{ calls: { what: string; start: number; ms: number }[]; busy: { start: number; ms: number }[]; all: Record<string, { n: number; ms: number; max: number }>; origin: number }>(
    "window.__attr.on = false; return { calls: window.__attr.calls, busy: window.__attr.busy, all: window.__attr.all, origin: performance.timeOrigin };",
  );
  const clock = (t: number) => new Date(origin + t).toISOString().slice(11, 23);
  // Then every callback by what it was: how many, their sum and the longest (those of 1 ms or more in all).
  const totals = Object.entries(all)
    .filter(([, s]) => s.ms >= 1)
    .sort((a, b) => b[1].ms - a[1].ms)
    .map(([what, s]) => `${what}: ${s.n} calls, ${Math.round(s.ms)} ms in all, longest ${s.max.toFixed(1)} ms`);
  return [...busy.map((b) => {
    const inside = calls.filter((c) => c.start >= b.start - 1 && c.start < b.start + b.ms);
    const script = inside.reduce((s, c) => s + c.ms, 0);
    const parts = inside.map((c) => `+${Math.round(c.start - b.start)} ${c.what} ${c.ms} ms`);
    return `${clock(b.start)} ${b.ms} ms: ${parts.length ? parts.join("; ") : "no callback"}; outside callbacks ${Math.max(0, Math.round(b.ms - script))} ms`;
  }), ...totals];
}
