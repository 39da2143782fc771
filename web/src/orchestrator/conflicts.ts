// Which sessions step on each other: the same files changed lately, the same
// shared task, the same folder. One entry per pair, at the level of its
// strongest reason, with a fix whose texts are drafted.
import { invoke } from "../bridge";
import type { Session } from "../state/sessions";
import { projectOf } from "./find";

export interface Touched {
  path: string;
  ts: string;
}

// A change older than this is past work, not a collision.
export const LATELY_MS = 6 * 3_600_000;

const RANK = { high: 3, medium: 2, low: 1 } as const;
type Level = keyof typeof RANK;

const placeOf = (s: Session) => `${s.host ?? ""}\u0000${s.worktree ?? s.cwd}`;
const projectKey = (s: Session) => `${s.host ?? ""}\u0000${projectOf(s)}`;

export function recentFiles(files: readonly Touched[] | undefined, now = Date.now()): string[] {
  return (files ?? []).filter((f) => !f.ts || now - (Date.parse(f.ts) || 0) <= LATELY_MS).map((f) => f.path);
}

const shortPath = (p: string) => p.split("/").slice(-2).join("/");

export function conflictsOf(list: readonly Session[], touched: ReadonlyMap<string, readonly Touched[]>, now = Date.now(), bus: ReadonlyMap<string, ReadonlySet<string>> = new Map()) {
  const live = list.filter((s) => s.state !== "ended" && !s.orchestrator);
  const out: Record<string, unknown>[] = [];
  for (let i = 0; i < live.length; i++)
    for (let j = i + 1; j < live.length; j++) {
      const a = live[i]!;
      const b = live[j]!;
      const why: string[] = [];
      const levels: Level[] = [];
      const raise = (l: Level) => void levels.push(l);
      let fix: Record<string, unknown> | null = null;
      if ((a.host ?? "") === (b.host ?? "")) {
        const mine = new Set(recentFiles(touched.get(a.id), now));
        const both = recentFiles(touched.get(b.id), now).filter((p) => mine.has(p));
        if (both.length) {
          raise("high");
          const names = both.slice(0, 5).map(shortPath).join(", ") + (both.length > 5 ? ` and ${both.length - 5} more` : "");
          why.push(`both changed ${names} lately`);
          // The later one hands over to the one that was there first.
          const [first, later] = a.createdAt <= b.createdAt ? [a, b] : [b, a];
          fix = {
            kind: "handover",
            from: later.title,
            to: first.title,
            texts: {
              [later.title]: `${first.title} changes ${names} too. Stop editing these files, commit or describe what you changed in them, and hand it over to ${first.title}.`,
              [first.title]: `${later.title} also changed ${names}; it hands its part over to you. Take it in before you edit these files again.`,
            },
          };
        }
      }
      if (typeof a.task === "number" && a.task === b.task && projectKey(a) === projectKey(b)) {
        raise("medium");
        why.push(`both work on shared task #${a.task}`);
        fix ??= {
          kind: "message to both",
          text: `${a.title} and ${b.title} both work on shared task #${a.task}. Agree who holds its claim; the other stops or takes a different part.`,
        };
      }
      const onBus = [...(bus.get(a.id) ?? [])].filter((t) => bus.get(b.id)?.has(t) && String(a.task) !== t);
      if (onBus.length) {
        raise("medium");
        why.push(`both wrote about task ${onBus.join(", ")} on the bus`);
        fix ??= {
          kind: "message to both",
          text: `${a.title} and ${b.title} both work on task ${onBus.join(", ")}. Agree who does which part before you go on.`,
        };
      }
      if (placeOf(a) === placeOf(b)) {
        raise("low");
        why.push(`both work in ${a.worktree ?? a.cwd}`);
        fix ??= {
          kind: "message to both",
          text: `${a.title} and ${b.title} work in the same folder; say which files each of you changes before you edit.`,
        };
      }
      if (!levels.length) continue;
      const level = levels.reduce((x, y) => (RANK[y] > RANK[x] ? y : x));
      out.push({ sessions: [a.title, b.title], why: why.join("; "), level, fix });
    }
  return out.sort((x, y) => RANK[y.level as Level] - RANK[x.level as Level]);
}

// The files each live Claude Code session wrote or edited, from its stored
// transcript (also for sessions on a host); sessions without one have none.
export async function touchedOf(list: readonly Session[]): Promise<Map<string, Touched[]>> {
  const asked = list.filter((s) => s.state !== "ended" && !s.orchestrator && s.agentSessionId && s.kind !== "acp");
  const out = new Map<string, Touched[]>();
  if (!asked.length) return out;
  const hosts: Record<string, string> = {};
  for (const s of asked) if (s.host) hosts[s.id] = s.host;
  const got = await invoke("touched_files", { list: asked.map((s): [string, string, string] => [s.id, s.worktree ?? s.cwd, s.agentSessionId!]), hosts }).catch(() => []);
  if (!Array.isArray(got)) return out;
  for (const pair of got) {
    if (!Array.isArray(pair) || typeof pair[0] !== "string" || !Array.isArray(pair[1])) continue;
    out.set(pair[0], (pair[1] as Touched[]).filter((t) => t && typeof t.path === "string"));
  }
  return out;
}

// The tasks each session wrote about on the agent bus lately.
export function busTasksOf(messages: unknown, now = Date.now()): Map<string, Set<string>> {
  const out = new Map<string, Set<string>>();
  if (!Array.isArray(messages)) return out;
  for (const m of messages as Record<string, unknown>[]) {
    const id = m?.from_session;
    const task = m?.task_id;
    if (typeof id !== "string" || (typeof task !== "string" && typeof task !== "number") || String(task) === "") continue;
    const at = Date.parse(String(m.timestamp ?? ""));
    if (Number.isFinite(at) && now - at > LATELY_MS) continue;
    (out.get(id) ?? out.set(id, new Set()).get(id)!).add(String(task));
  }
  return out;
}
