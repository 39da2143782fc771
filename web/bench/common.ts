import { execFileSync } from "node:child_process";
// What the benchmarks share: the page-side frame monitor, the web process's
// memory, the figures' record, and starting shell sessions from the dialog.
import { appendFileSync, existsSync, mkdirSync, readFileSync } from "node:fs";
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
  await app.waitForElement("form[aria-label='New session'] .facts");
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
