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

// A path as its session's folder sees it, so that two worktrees (or a
// message and a transcript) name one file alike.
export function relativeTo(s: Session, path: string): string {
  const p = path.replace(/^\.\//, "");
  for (const root of [s.worktree, s.cwd, s.projectRoot]) if (root && p.startsWith(root.replace(/\/+$/, "") + "/")) return p.slice(root.replace(/\/+$/, "").length + 1);
  return p;
}

// One name stands for the other: the same path, or a longer one ending in
// the shorter when that still names a folder ("src/x.ts" and "web/src/x.ts",
// but not every "index.ts").
const sameFile = (x: string, y: string) => x === y || (x.includes("/") && y.endsWith(`/${x}`)) || (y.includes("/") && x.endsWith(`/${y}`));

function listed(paths: readonly string[]): string {
  return paths.slice(0, 5).map(shortPath).join(", ") + (paths.length > 5 ? ` and ${paths.length - 5} more` : "");
}

export function conflictsOf(
  list: readonly Session[],
  touched: ReadonlyMap<string, readonly Touched[]>,
  now = Date.now(),
  bus: ReadonlyMap<string, ReadonlySet<string>> = new Map(),
  busFiles: ReadonlyMap<string, readonly string[]> = new Map(),
) {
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
      // Files both changed lately, by the same path on one machine.
      let changedByBoth: string[] = [];
      if ((a.host ?? "") === (b.host ?? "")) {
        const mine = new Set(recentFiles(touched.get(a.id), now));
        const both = recentFiles(touched.get(b.id), now).filter((p) => mine.has(p));
        changedByBoth = both.map((p) => relativeTo(a, p));
        if (both.length) {
          raise("high");
          const names = listed(both);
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
      // Files named on the bus: by both, or by one while the other changed them.
      if (projectOf(a) === projectOf(b)) {
        const named = (s: Session) => [...new Set((busFiles.get(s.id) ?? []).map((p) => relativeTo(s, p)))];
        const changed = (s: Session) => recentFiles(touched.get(s.id), now).map((p) => relativeTo(s, p));
        const [namedA, namedB, changedA, changedB] = [named(a), named(b), changed(a), changed(b)];
        // What both changed is already the stronger reason above.
        const reported = (p: string) => changedByBoth.some((x) => sameFile(x, p));
        const both = namedA.filter((p) => !reported(p) && namedB.some((x) => sameFile(x, p)));
        const aNamed = namedA.filter((p) => !reported(p) && !both.includes(p) && changedB.some((x) => sameFile(x, p)));
        const bNamed = namedB.filter((p) => !reported(p) && !both.some((x) => sameFile(x, p)) && !aNamed.some((x) => sameFile(x, p)) && changedA.some((x) => sameFile(x, p)));
        const all = [...both, ...aNamed, ...bNamed];
        if (all.length) {
          raise("medium");
          if (both.length) why.push(`both named ${listed(both)} on the bus`);
          if (aNamed.length) why.push(`${a.title} named ${listed(aNamed)} on the bus, which ${b.title} changed lately`);
          if (bNamed.length) why.push(`${b.title} named ${listed(bNamed)} on the bus, which ${a.title} changed lately`);
          fix ??= {
            kind: "message to both",
            text: `${a.title} and ${b.title} are both on ${listed(all)}. Agree who changes ${all.length > 1 ? "them" : "it"} before either of you edits again.`,
          };
        }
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

// Names that read as files: with a folder, or a bare name of a kind of file
// people write ("login.ts", "README.md"); not "e.g.", "v1.2" or "example.com".
const KINDS = new Set(
  "ts tsx js jsx mjs cjs json jsonc md mdx txt rst py rs go c cc cpp cxx h hh hpp hxx m mm java kt kts swift rb php cs fs css scss less html htm vue svelte yml yaml toml ini cfg conf sh bash zsh sql proto cmake lock xml gradle mk tf nix lua dart ex exs erl zig".split(" "),
);

export function pathsIn(text: string): string[] {
  const out: string[] = [];
  for (let word of text.replace(/[a-z][a-z0-9+.-]*:\/\/\S+/gi, " ").split(/[\s"'`()[\]{}<>,;|*]+/)) {
    word = word.replace(/[.:!?]+$/, "").replace(/(:\d+)+(-\d+)?$/, "").replace(/^\.\//, "");
    if (!/^[\w@~+./-]+$/.test(word) || word.startsWith("-") || word.endsWith("/")) continue;
    const last = word.slice(word.lastIndexOf("/") + 1);
    const ext = /^[\w@+.-]*[\w@+-]\.([A-Za-z][A-Za-z0-9]{0,9})$/.exec(last)?.[1];
    if (!ext || (!word.includes("/") && !KINDS.has(ext.toLowerCase()))) continue;
    if (!out.includes(word)) out.push(word);
  }
  return out;
}

// The files each session named in its bus messages lately.
export function busFilesOf(messages: unknown, now = Date.now()): Map<string, string[]> {
  const out = new Map<string, string[]>();
  if (!Array.isArray(messages)) return out;
  for (const m of messages as Record<string, unknown>[]) {
    const id = m?.from_session;
    if (typeof id !== "string" || typeof m.message !== "string") continue;
    const at = Date.parse(String(m.timestamp ?? ""));
    if (Number.isFinite(at) && now - at > LATELY_MS) continue;
    const paths = pathsIn(m.message);
    if (!paths.length) continue;
    const had = out.get(id) ?? [];
    out.set(id, [...had, ...paths.filter((p) => !had.includes(p))]);
  }
  return out;
}
