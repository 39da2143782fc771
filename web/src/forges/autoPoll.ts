// The poller's automatic mode runs while the app runs, as its switch says:
// a project whose switch is on is polled with `auto` every minute whether or
// not its Pull requests tab is open. A shown tab polls for itself (and
// shows the answer), so the background skips the projects in view.
import { invoke, sentenceOf } from "../bridge";
import { toast } from "../state/toasts";
import { type PollRecord, recordsOf } from "./model";

export const POLL_MS = 60_000;
const AUTO_PREFIX = "corvex.poll.auto:";
export const autoKey = (cwd: string, host?: string) => `${AUTO_PREFIX}${host ?? ""}:${cwd}`;
// What the poller did stays with the project, across closing the tab and restarts.
export const recordsKey = (cwd: string, host?: string) => `corvex.poll.records:${host ?? ""}:${cwd}`;

export interface Project {
  cwd: string;
  host?: string;
}

export function loadRecords(key: string): PollRecord[] {
  try {
    const v = JSON.parse(localStorage.getItem(key) ?? "[]") as unknown;
    return Array.isArray(v) ? (v as PollRecord[]).filter((r) => typeof r?.text === "string" && typeof r?.at === "number").slice(0, 200) : [];
  } catch {
    return [];
  }
}

// Newest first, at most 200, as the tab shows them.
export function keepRecords(project: Project, fresh: PollRecord[]): PollRecord[] {
  const key = recordsKey(project.cwd, project.host);
  const all = [...[...fresh].reverse(), ...loadRecords(key)].slice(0, 200);
  localStorage.setItem(key, JSON.stringify(all));
  return all;
}

// The projects whose automatic mode is on. The host part of the key has no
// colon (a host alias never holds one), so the rest is the folder.
export function autoProjects(): Project[] {
  const out: Project[] = [];
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (!key?.startsWith(AUTO_PREFIX) || localStorage.getItem(key) !== "1") continue;
    const rest = key.slice(AUTO_PREFIX.length);
    const colon = rest.indexOf(":");
    if (colon < 0) continue;
    const host = rest.slice(0, colon);
    const cwd = rest.slice(colon + 1);
    if (cwd) out.push({ cwd, ...(host ? { host } : {}) });
  }
  return out;
}

// The projects a shown tab polls for itself.
const inView = new Map<string, number>();
export function showing(project: Project): () => void {
  const key = autoKey(project.cwd, project.host);
  inView.set(key, (inView.get(key) ?? 0) + 1);
  return () => {
    const n = (inView.get(key) ?? 1) - 1;
    if (n > 0) inView.set(key, n);
    else inView.delete(key);
  };
}

const busy = new Set<string>();

// One round: every project in automatic mode that no tab shows, one poll
// each at a time. What the poller did is kept beside the tab's records and
// told once; a failed poll is told too, since nothing else would show it.
export async function pollInBackground(): Promise<void> {
  await Promise.all(
    autoProjects().map(async (p) => {
      const key = autoKey(p.cwd, p.host);
      if (inView.has(key) || busy.has(key)) return;
      busy.add(key);
      try {
        const answer = await invoke("pipelines_poll", { cwd: p.cwd, ...(p.host ? { host: p.host } : {}), auto: true });
        const fresh = recordsOf(answer, Date.now());
        if (fresh.length) {
          keepRecords(p, fresh);
          toast.done(`${nameOf(p)}: ${fresh.map((r) => r.text).join(" ")}`);
        }
      } catch (error) {
        toast.error(`The pull requests of ${nameOf(p)} were not polled: ${sentenceOf(error)}`);
      } finally {
        busy.delete(key);
      }
    }),
  );
}

function nameOf(p: Project): string {
  const name = p.cwd.split("/").filter(Boolean).pop() ?? p.cwd;
  return p.host ? `${name} on ${p.host}` : name;
}

let timer: ReturnType<typeof setInterval> | undefined;
export function startAutoPoll(): void {
  if (timer) return;
  timer = setInterval(() => void pollInBackground(), POLL_MS);
}
