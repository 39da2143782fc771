// What the terminal benchmarks measure besides the page: the CPU time of the
// app's own processes (the main one and its web processes, from /proc), the
// machine's load and the CPU the hypervisor gave to others, and the cores
// this run may use (`taskset` narrows them), so each figure can be read
// beside the conditions it was taken in.
import { execFileSync, spawn } from "node:child_process";
import { availableParallelism, loadavg } from "node:os";
import { readFileSync } from "node:fs";
import type { App } from "../e2e/harness/app";
import { processesMarked } from "../e2e/harness/processes";

const TICK_MS = 10; // USER_HZ is 100 on Linux

export interface AppPids {
  main: number[];
  web: number[];
}

export function appPids(app: App): AppPids {
  const out: AppPids = { main: [], web: [] };
  for (const p of processesMarked(app.root)) {
    if (p.command.includes("WebKitWebProcess")) out.web.push(p.pid);
    else if (/corvex-workspace/.test(p.command.split(" ")[0] ?? "")) out.main.push(p.pid);
  }
  return out;
}

// CPU time (user + system, all threads) of these processes so far, in ms; a
// process gone meanwhile counts nothing.
export function cpuMs(pids: number[]): number {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // ended
    }
  }
  return ticks * TICK_MS;
}

export interface CpuSample {
  mainMs: number;
  webMs: number;
  stealMs: number;
  at: number;
}

export function sampleCpu(pids: AppPids): CpuSample {
  return { mainMs: cpuMs(pids.main), webMs: cpuMs(pids.web), stealMs: stealMs(), at: performance.now() };
}

// What happened between two samples: CPU ms of each side and the wall time.
export function cpuSince(from: CpuSample, pids: AppPids): { mainMs: number; webMs: number; stolenMs: number; wallMs: number } {
  const to = sampleCpu(pids);
  return { mainMs: to.mainMs - from.mainMs, webMs: to.webMs - from.webMs, stolenMs: to.stealMs - from.stealMs, wallMs: to.at - from.at };
}

// CPU time the hypervisor gave to others, summed over this machine's CPUs (ms).
export function stealMs(): number {
  const cpu = readFileSync("/proc/stat", "utf8").split("\n")[0]!.trim().split(/\s+/);
  return Number(cpu[8] ?? 0) * TICK_MS;
}

// The conditions of a run: the cores it may use and the machine's load.
export function machine(): { cores: number; load1: number; load5: number } {
  const [load1, load5] = loadavg();
  return { cores: availableParallelism(), load1: +load1!.toFixed(2), load5: +load5!.toFixed(2) };
}

function xdotool(app: App, args: string[]): string {
  const env = { PATH: app.env.PATH, DISPLAY: app.env.DISPLAY, HOME: app.home };
  return execFileSync("xdotool", args, { env, encoding: "utf8", timeout: 20_000 });
}

function windowsOf(app: App, pid: number): string[] {
  try {
    return xdotool(app, ["search", "--onlyvisible", "--pid", String(pid)]).split("\n").filter(Boolean);
  } catch {
    return []; // none yet
  }
}

// Real X focus for the app's window.
export function focusWindow(app: App): void {
  const windows = appPids(app).main.flatMap((pid) => windowsOf(app, pid));
  if (!windows.length) throw new Error("the app's window is not on the display");
  for (const w of windows) xdotool(app, ["windowfocus", "--sync", w]);
}

// Another program's window on the app's display, holding the X focus, as
// when the person works elsewhere; ended by the returned function.
export async function focusElsewhere(app: App): Promise<() => void> {
  const title = `elsewhere-${process.pid}-${Date.now()}`;
  const other = spawn("xmessage", ["-geometry", "+0+0", "-title", title, "elsewhere"], { env: { PATH: app.env.PATH, DISPLAY: app.env.DISPLAY, HOME: app.home }, stdio: "ignore" });
  const end = () => {
    if (other.exitCode === null && other.signalCode === null) other.kill("SIGKILL");
  };
  try {
    let windows: string[] = [];
    for (let i = 0; i < 100 && !windows.length; i++) {
      if (other.exitCode !== null) throw new Error("xmessage ended at once");
      await new Promise((r) => setTimeout(r, 100));
      try {
        windows = xdotool(app, ["search", "--onlyvisible", "--name", title]).split("\n").filter(Boolean);
      } catch {
        // not mapped yet
      }
    }
    if (!windows.length) throw new Error("xmessage's window did not show");
    xdotool(app, ["windowfocus", "--sync", windows[0]!]);
    return end;
  } catch (error) {
    end();
    throw error;
  }
}
