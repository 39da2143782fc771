// Processes the harness starts: each in a process group of its own, each
// watched by a reaper that ends the whole group when this process goes away
// however it goes (a failed assertion, a timeout, a kill), and a look at
// /proc for anything left behind that carries the run's private tree.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { closeSync, openSync, readdirSync, readFileSync, readlinkSync } from "node:fs";

export interface Owned {
  readonly name: string;
  readonly pid: number;
  readonly child: ChildProcess;
  // Settles with the exit code (or the signal's name) once the process ended.
  readonly exited: Promise<number | string>;
  hasExited(): boolean;
  // Ends the group: SIGTERM, then SIGKILL after `graceMs`; settles when the leader ended.
  stop(graceMs?: number): Promise<void>;
}

export interface SpawnOptions {
  env: NodeJS.ProcessEnv;
  log: string; // stdout and stderr go here, unless stdout is piped
  pipeStdout?: boolean;
  cwd?: string;
}

export function spawnOwned(name: string, program: string, args: string[], options: SpawnOptions): Owned {
  const log = openSync(options.log, "a");
  const child = spawn(program, args, {
    env: options.env,
    cwd: options.cwd,
    detached: true, // its own process group, which stop() and the reaper end whole
    stdio: ["ignore", options.pipeStdout ? "pipe" : log, log],
  });
  closeSync(log);
  const pid = child.pid;
  if (pid === undefined) throw new Error(`${name} could not be started (${program})`);
  let done = false;
  const exited = new Promise<number | string>((resolve) => {
    child.once("exit", (code, signal) => {
      done = true;
      resolve(code ?? signal ?? "unknown");
    });
    child.once("error", () => {
      done = true;
      resolve("error");
    });
  });
  // The reaper holds the read end of a pipe only this process writes to: at
  // its end of file (this process gone, or done with the group) it kills the group.
  const reaper = spawn("/bin/sh", ["-c", 'cat >/dev/null; kill -9 "-$1" 2>/dev/null; exit 0', "reaper", String(pid)], {
    detached: true,
    stdio: ["pipe", "ignore", "ignore"],
  });
  reaper.unref();
  (reaper.stdin as unknown as { unref?: () => void } | null)?.unref?.();
  child.unref();
  const release = () => reaper.stdin?.end();
  void exited.then(release);

  const signal = (sig: NodeJS.Signals) => {
    try {
      process.kill(-pid, sig);
    } catch {
      // the group is gone already
    }
  };
  return {
    name,
    pid,
    child,
    exited,
    hasExited: () => done,
    async stop(graceMs = 5000) {
      if (!done) {
        signal("SIGTERM");
        const timer = setTimeout(() => signal("SIGKILL"), graceMs);
        await exited;
        clearTimeout(timer);
      }
      // The leader's children may outlive it in the group.
      signal("SIGKILL");
      release();
    },
  };
}

// Removes `folder` when this process goes away without doing so itself;
// the returned function stands the guard down.
export function guardFolder(folder: string): () => void {
  const guard = spawn("/bin/sh", ["-c", 'cat >/dev/null; rm -rf -- "$1"', "guard", folder], {
    detached: true,
    stdio: ["pipe", "ignore", "ignore"],
  });
  guard.unref();
  (guard.stdin as unknown as { unref?: () => void } | null)?.unref?.();
  return () => {
    try {
      if (guard.pid) process.kill(guard.pid, "SIGKILL");
    } catch {
      // gone already
    }
    guard.stdin?.end();
  };
}

// The first line a piped stdout writes, within `limitMs`.
export function firstLine(owned: Owned, limitMs: number): Promise<string> {
  return new Promise((resolve, reject) => {
    let text = "";
    const out = owned.child.stdout;
    if (!out) return reject(new Error(`${owned.name} has no piped output`));
    const timer = setTimeout(() => finish(new Error(`${owned.name} wrote no line within ${limitMs} ms`)), limitMs);
    const onData = (chunk: Buffer) => {
      text += chunk.toString("utf8");
      const at = text.indexOf("\n");
      if (at >= 0) finish(null, text.slice(0, at).trim());
    };
    const onExit = () => finish(new Error(`${owned.name} ended before it wrote a line`));
    const finish = (error: Error | null, line?: string) => {
      clearTimeout(timer);
      out.off("data", onData);
      owned.child.off("exit", onExit);
      out.resume(); // later output is not read, and must not block the process
      if (error) reject(error);
      else resolve(line ?? "");
    };
    out.on("data", onData);
    owned.child.once("exit", onExit);
  });
}

export interface Leftover {
  pid: number;
  command: string;
}

// Every process (but this one and `except`) whose environment mentions `marker`.
export function processesMarked(marker: string, except: number[] = []): Leftover[] {
  const out: Leftover[] = [];
  for (const entry of readdirSync("/proc")) {
    const pid = Number(entry);
    if (!Number.isInteger(pid) || pid <= 0 || pid === process.pid || except.includes(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      if (stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z")) continue; // ended, not yet reaped
      if (!readFileSync(`/proc/${pid}/environ`, "latin1").includes(marker)) continue;
      let command = readFileSync(`/proc/${pid}/cmdline`, "latin1").replaceAll("\0", " ").trim();
      if (!command) command = readlinkSync(`/proc/${pid}/exe`);
      out.push({ pid, command });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return out;
}

// Whether the process carries the mark of a driven agent run (what a Stop
// or the app's quit must end at once, however it detached); false once gone.
export function ofDrivenRun(pid: number): boolean {
  try {
    return readFileSync(`/proc/${pid}/environ`, "latin1").split("\0").some((v) => v.startsWith("CORVEX_AGENT_RUN="));
  } catch {
    return false;
  }
}

// The processes of group `pgid` but its leader (what a driver started: the app
// and its web processes, which stay in the driver's group).
export function groupMembers(pgid: number): number[] {
  const out: number[] = [];
  for (const entry of readdirSync("/proc")) {
    const pid = Number(entry);
    if (!Number.isInteger(pid) || pid <= 0 || pid === pgid) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const [state, , group] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (state !== "Z" && Number(group) === pgid) out.push(pid);
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// Whether process `pid` itself holds a listening TCP socket on `port`: so a
// port another run took meanwhile is not mistaken for ours.
export function listensOn(pid: number, port: number): boolean {
  const inodes = new Set<string>();
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      const link = readlinkSync(`/proc/${pid}/fd/${fd}`, { encoding: "utf8" });
      const m = /^socket:\[(\d+)\]$/.exec(link);
      if (m?.[1]) inodes.add(m[1]);
    }
  } catch {
    return false;
  }
  const hex = port.toString(16).toUpperCase().padStart(4, "0");
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let text = "";
    try {
      text = readFileSync(table, "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      // local address, state 0A (listening), inode
      if (f[1]?.endsWith(`:${hex}`) && f[3] === "0A" && f[9] && inodes.has(f[9])) return true;
    }
  }
  return false;
}

// Whether `pid` is one of `roots` or runs below one of them (by parent, up
// to init): what a harness process started itself, not what the app left.
export function startedUnder(pid: number, roots: number[]): boolean {
  let at = pid;
  for (let level = 0; level < 64 && at > 1; level++) {
    if (roots.includes(at)) return true;
    try {
      const stat = readFileSync(`/proc/${at}/stat`, "latin1");
      at = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    } catch {
      return false;
    }
  }
  return false;
}

// Whether a bus started `pid` (D-Bus activation sets DBUS_STARTER_ADDRESS):
// a service of the run's session, such as the accessibility bus, which ends
// when its bus does, not with the app.
export function startedByBus(pid: number): boolean {
  try {
    return readFileSync(`/proc/${pid}/environ`, "latin1").split("\0").some((e) => e.startsWith("DBUS_STARTER_ADDRESS="));
  } catch {
    return false;
  }
}

export function killAll(list: Leftover[]): void {
  for (const p of list) {
    try {
      process.kill(p.pid, "SIGKILL");
    } catch {
      // gone meanwhile
    }
  }
}

// Whether WebKit's web sandbox (bubblewrap) can make its namespaces here;
// where it cannot, the tests alone turn it off through WebKit's own variable.
export function webSandboxPossible(): boolean {
  const probe = spawnSync(
    "bwrap",
    ["--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net", "true"],
    { timeout: 10_000, stdio: "ignore" },
  );
  return probe.status === 0;
}
