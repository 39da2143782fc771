// What a call acts on, found once. Every acting tool's names (a session, a
// conversation, a folder, a host, a task) become one target here; the
// permit, the observe rule, the card, the Needs-you entry and the handler
// all read that target, never the names again on their own. A target found
// when a card is drawn is pinned to the call: if the names come to another
// target by the time the call is carried out, the call is refused.
import { type Session, sessions } from "../state/sessions";
import type { Caller } from "./caller";
import { mainConversation } from "./busMail";
import { type Args, baseName, findProject, need, projectOf, refuse, str } from "./find";
import { type Hosts, type Place, hostIdentity, placeKey, placeOf, placeWords } from "./place";
import { orch } from "./store";
import type { TargetParts } from "../state/targetParts";

export type By = Pick<Caller, "kind" | "session">;

// The name agents other than the Derar give her.
export const ALIAS = "derar";

// A session by what a caller calls it, the one rule for every tool: its key;
// "Derar", for a caller that is not itself a Derar conversation, the main
// conversation; its exact name in any letter case; a name it alone starts
// with. Two sessions that fit are never guessed between. To a Derar
// conversation "Derar" is itself, which no tool acts on through a name, so
// there the word is only a name like any other: the session someone called
// so, and never the main conversation.
export function sessionNamed(ref: string, by: By, list: readonly Session[] = sessions.list): Session {
  const r = ref.trim();
  if (!r) refuse("session is required.");
  const byId = list.find((s) => s.id === r);
  if (byId) return byId;
  const low = r.toLowerCase();
  const named = list.filter((s) => s.title.toLowerCase() === low);
  if (low === ALIAS && by.kind !== "queen") {
    const main = mainConversation(list);
    if (main) {
      const also = named.filter((s) => s.id !== main.id);
      if (also.length) refuse(`"${r}" names the Derar's main conversation (${main.id}) and also ${also.length === 1 ? "a session" : `${also.length} sessions`} called so (${also.map((s) => s.id).join(", ")}); use its key.`);
      return main;
    }
  }
  if (named.length === 1) return named[0]!;
  if (named.length > 1) refuse(`${named.length} sessions are named "${r}"; use its key (${named.map((s) => s.id).join(", ")}).`);
  const starts = list.filter((s) => s.title.toLowerCase().startsWith(low));
  if (starts.length === 1) return starts[0]!;
  if (starts.length > 1) refuse(`"${r}" fits ${starts.length} sessions (${starts.map((s) => s.title).join(", ")}); use the full name or its key.`);
  return refuse(`No session "${r}" in this app; cloud_overview lists them.`);
}

// A Derar conversation by its title or key, under the same rule.
export function conversationNamed(ref: string, by: By): Session {
  const list = sessions.list.filter((s) => s.orchestrator);
  try {
    return sessionNamed(ref, by, list);
  } catch (e) {
    if (e instanceof Error && e.message.startsWith("No session")) refuse(`No conversation "${ref.trim()}"; cloud_overview lists them under queens.`);
    throw e;
  }
}

export interface Target {
  // What permit, card and act compare: equal keys, one target.
  key: string;
  // The target as the card and the Needs-you entry name it.
  words: string;
  // The same, field by field, where it has a name, a folder and a host.
  parts?: TargetParts;
  session?: Session;
  sessions?: Session[];
  // The host and absolute folder it acts at, for the person's rules.
  place?: Place;
  // Project roots whose observe rule holds it.
  roots: string[];
}

const where = (s: { cwd: string; host?: string | undefined }) => `${s.cwd}${s.host ? ` on ${s.host}` : " on this computer"}`;
// A named thing at a folder, as its fields.
export const partsOf = (title: string | undefined, s: { cwd: string; host?: string | undefined }): TargetParts => ({
  ...(title !== undefined ? { title } : {}),
  folder: s.cwd,
  ...(s.host ? { host: s.host } : {}),
});

function ofSession(s: Session, hosts: Hosts): Target {
  const root = projectOf(s);
  return {
    key: `session:${s.id}`,
    words: `${s.title} — ${where(s)}`,
    parts: partsOf(s.title, s),
    session: s,
    place: { host: hostIdentity(s.host, hosts), path: root, name: baseName(root) },
    roots: [root],
  };
}

const ofPlace = (kind: string, p: Place): Target => ({ key: `${kind}:${placeKey(p)}`, words: placeWords(p), place: p, roots: [p.path] });

// The project (and host) a tool's `project` or `session` names.
export function projectAt(a: Args, by: By, key = "project"): { cwd: string; host?: string } {
  const ref = str(a, key);
  const s = str(a, "session");
  if (!ref && s) {
    const found = sessionNamed(s, by);
    return found.host ? { cwd: projectOf(found), host: found.host } : { cwd: projectOf(found) };
  }
  if (!ref) refuse(`${key} is required (or session).`);
  const p = findProject(ref, true);
  return p.host ? { cwd: p.root, host: p.host } : { cwd: p.root };
}

export const taskNumber = (v: unknown): number => {
  const n = typeof v === "number" ? v : typeof v === "string" ? Number(v.trim().replace(/^#/, "")) : NaN;
  if (!Number.isSafeInteger(n) || n <= 0) refuse("task is a task number: 398, \"398\" or \"#398\".");
  return n;
};

function ofProject(kind: string, at: { cwd: string; host?: string }, hosts: Hosts): Target {
  const p: Place = { host: hostIdentity(at.host, hosts), path: at.cwd, name: baseName(at.cwd) };
  return { key: `${kind}:${placeKey(p)}`, words: where(at), place: p, roots: [at.cwd] };
}

// A recently closed conversation by its key or its name.
export function closedNamed(ref: string) {
  const low = ref.toLowerCase();
  const hit = orch.closed.find((x) => x.id === ref) ?? orch.closed.find((x) => x.title.toLowerCase() === low);
  if (!hit) refuse(`No recently closed conversation "${ref}"; cloud_overview with detail true lists them.`);
  return hit!;
}

// The host a move of everything goes to: the one named, else the default.
export function moveHost(args: Args, hosts: Hosts): string {
  const fallback = hosts.default && hosts.default !== "local" ? hosts.default : "";
  return str(args, "host") || fallback;
}

// The tools whose calls have a target.
export const TARGETED = new Set([
  "cloud_message_session", "cloud_set_role", "cloud_close_session", "cloud_restart_session", "cloud_open", "cloud_notify", "cloud_rename_session",
  "cloud_conversation_message", "cloud_conversation_title", "cloud_remind", "cloud_start_session", "cloud_resume_session", "cloud_move_sessions",
  "cloud_folder", "cloud_project", "cloud_post", "cloud_propose_task", "cloud_task_decide", "cloud_task_priority", "cloud_start_on_task",
  "cloud_move_everything",
]);

// The words a card drew for a target's key, for the sentence of an act
// that no longer comes to it.
const drawn = new Map<string, string>();
export function noteDrawn(t: Pick<Target, "key" | "words">): void {
  drawn.delete(t.key);
  drawn.set(t.key, t.words);
  if (drawn.size > 500) drawn.delete(drawn.keys().next().value!);
}
export const drawnWords = (key: string): string => drawn.get(key) ?? "another target";

// The target of one call; undefined for a tool that acts on nothing named.
// A name that comes to no target, or to two, refuses (ToolError).
export function targetOf(tool: string, args: Args, by: By, hosts: Hosts = {}): Target | undefined {
  switch (tool) {
    case "cloud_message_session":
    case "cloud_set_role":
    case "cloud_close_session":
    case "cloud_restart_session":
    case "cloud_open":
      return ofSession(sessionNamed(need(args, "session"), by), hosts);
    case "cloud_notify":
      return str(args, "session") ? ofSession(sessionNamed(str(args, "session"), by), hosts) : undefined;
    case "cloud_rename_session": {
      const ref = need(args, "session");
      const live = (() => {
        try {
          return sessionNamed(ref, by);
        } catch (e) {
          // Only a name no live session has may be a closed one's.
          if (e instanceof Error && e.message.startsWith("No session")) return undefined;
          throw e;
        }
      })();
      if (live) return ofSession(live, hosts);
      const x = closedNamed(ref);
      return { key: `closed:${x.id}`, words: `${x.title} (closed) — ${where(x)}`, parts: partsOf(`${x.title} (closed)`, x), roots: [x.projectRoot ?? x.cwd] };
    }
    case "cloud_conversation_message":
      return ofSession(conversationNamed(need(args, "conversation"), by), hosts);
    case "cloud_conversation_title": {
      const me = sessions.list.find((s) => s.id === by.session);
      return me ? ofSession(me, hosts) : undefined;
    }
    case "cloud_remind": {
      // The conversation that gets it when it fires: named, else the caller.
      const ref = str(args, "conversation");
      const to = ref ? conversationNamed(ref, by) : sessions.list.find((s) => s.id === by.session);
      if (str(args, "session")) sessionNamed(str(args, "session"), by);
      return to ? { key: `conversation:${to.id}`, words: to.title, session: to, roots: [] } : undefined;
    }
    case "cloud_start_session":
      return ofPlace("start", placeOf(args, hosts));
    case "cloud_resume_session": {
      const x = closedNamed(need(args, "conversation"));
      return { key: `closed:${x.id}`, words: `${x.title} — ${where(x)}`, parts: partsOf(x.title, x), roots: [x.projectRoot ?? x.cwd] };
    }
    case "cloud_move_sessions": {
      const refs = Array.isArray(args.sessions) ? args.sessions : [];
      const list = refs.map((r) => sessionNamed(typeof r === "string" ? r : "", by));
      const folder = args.folder === null ? "(no folder)" : str(args, "folder");
      return {
        key: `sessions:${list.map((s) => `session:${s.id}`).join(",")}\n${folder}`,
        words: list.map((s) => `${s.title} — ${where({ cwd: projectOf(s), ...(s.host ? { host: s.host } : {}) })}`).join("\n"),
        sessions: list,
        roots: [...new Set(list.map(projectOf))],
      };
    }
    case "cloud_folder": {
      if (str(args, "action") === "create") {
        const p = findProject(need(args, "project"), true);
        return { key: `folder:${p.root}\n${need(args, "name")}`, words: where({ cwd: p.root, ...(p.host ? { host: p.host } : {}) }), roots: [p.root] };
      }
      const f = folderNamed(args);
      return { key: `folder:${f.project.root}\n${f.folder}`, words: `${f.folder} in ${f.project.root}`, sessions: f.members, roots: [f.project.root] };
    }
    case "cloud_project": {
      const p = findProject(need(args, "project"), true);
      return { key: `project:${p.root}`, words: where({ cwd: p.root, ...(p.host ? { host: p.host } : {}) }), roots: [p.root] };
    }
    case "cloud_post":
    case "cloud_propose_task":
      return ofProject("project", projectAt(args, by), hosts);
    case "cloud_task_decide":
    case "cloud_task_priority": {
      const n = taskNumber(tool === "cloud_task_decide" ? args.number : args.task);
      const t = ofProject("task", projectAt(args, by), hosts);
      return { ...t, key: `${t.key}#${n}`, words: `task #${n} of ${t.words}` };
    }
    case "cloud_start_on_task": {
      const n = taskNumber(args.task);
      const at = projectAt(args, by);
      const t = ofProject("task", at, hosts);
      // Given to a session that runs, or started where the task's project is.
      const to = str(args, "session") ? ofSession(sessionNamed(str(args, "session"), by), hosts) : ofPlace("start", placeOf({ cwd: at.cwd, ...(at.host ? { host: at.host } : {}) }, hosts));
      // Its words name the task too: no one session's fields stand for them.
      const { parts: _session, ...rest } = to;
      return { ...rest, key: `${t.key}#${n}>${to.key}`, words: `task #${n} of ${t.words}, ${to.session ? `given to ${to.words}` : `started in ${to.words}`}`, roots: [...new Set([at.cwd, ...to.roots])] };
    }
    case "cloud_move_everything": {
      const host = moveHost(args, hosts);
      return host ? { key: `host:${hostIdentity(host, hosts)}`, words: host, roots: [] } : undefined;
    }
    default:
      return undefined;
  }
}

// The target, or why there is none, without throwing.
export function targetOrWhy(tool: string, args: Args, by: By, hosts: Hosts = {}): Target | string | undefined {
  try {
    return targetOf(tool, args, by, hosts);
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

// The project whose folder `name` is, when the project is not given.
function projectWithFolder(name: string, project: string) {
  if (project) return findProject(project);
  const low = name.toLowerCase();
  const roots = Object.entries(orch.folders).filter(([, l]) => l.some((f) => f.toLowerCase() === low)).map(([r]) => r);
  if (roots.length > 1) refuse(`Two projects have a folder "${name}"; pass project.`);
  if (!roots.length) refuse(`No folder "${name}"; cloud_projects lists the folders.`);
  return { root: roots[0]!, name: baseName(roots[0]!) };
}

// The folder a rename or delete acts on: its project, its name as kept, and
// the sessions in it.
export function folderNamed(args: Args): { project: { root: string; name: string }; folder: string; members: Session[] } {
  const name = need(args, "name");
  const p = projectWithFolder(name, str(args, "project"));
  const have = (orch.folders[p.root] ?? []).find((f) => f.toLowerCase() === name.toLowerCase());
  if (!have) refuse(`${p.name} has no folder "${name}".`);
  return { project: p, folder: have!, members: sessions.list.filter((s) => projectOf(s) === p.root && (typeof s.folder === "string" && s.folder ? s.folder : undefined) === have) };
}

// ---- pins -----------------------------------------------------------------

// Arguments as one text whatever the order of their members.
export function stable(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(stable).join(",")}]`;
  if (v && typeof v === "object") {
    const o = v as Record<string, unknown>;
    return `{${Object.keys(o).sort().map((k) => `${JSON.stringify(k)}:${stable(o[k])}`).join(",")}}`;
  }
  return JSON.stringify(v) ?? "null";
}
export const callKey = (session: string, tool: string, args: unknown): string => `${session}\n${tool}\n${stable(args ?? {})}`;

export interface Pin {
  key: string;
  words: string;
  at: number;
}

// A yes on its way to its act: the target pinned when the card was drawn
// (or the permit given), and what the surface that gave it showed.
export interface Yes {
  pin?: Pin;
  // The key of the target the answering surface named.
  shown?: string;
  // That surface showed all the call comes to: the handler asks no more.
  whole: boolean;
  at: number;
}

// A card's question outlives no call by long: the native side waits 540 s
// for the answer and 600 s for the act.
const PIN_LIFE_MS = 20 * 60_000;
// Open cards' pins, by the card's request id: each card answers for itself.
const open = new Map<string, { call: string; pin: Pin }>();
// Yeses given, by call: the native side lets a call through only on its
// card's (or its permit's) yes, so each act takes one of its own call's.
// Two identical calls' yeses may meet either act: each still checks that
// its act comes to what its own card showed.
const given = new Map<string, Yes[]>();

const live = <T extends { at: number }>(list: readonly T[] | undefined, now = Date.now()) => (list ?? []).filter((p) => now - p.at < PIN_LIFE_MS);
const pinOf = (target: Pick<Target, "key" | "words">): Pin => ({ key: target.key, words: target.words, at: Date.now() });

function give(call: string, yes: Yes): () => void {
  given.set(call, [...live(given.get(call)), yes]);
  return () => {
    const list = given.get(call)?.filter((y) => y !== yes) ?? [];
    if (list.length) given.set(call, list);
    else given.delete(call);
  };
}

// What an open card showed this call acts on, under the card's own id.
export function pinCard(requestId: string, session: string, tool: string, args: unknown, target: Pick<Target, "key" | "words">): void {
  open.set(requestId, { call: callKey(session, tool, args), pin: pinOf(target) });
}

// The card's yes: its pin, with what the answering surface showed, goes to
// its call's act. The returned function takes the yes back (the answer did
// not reach the agent).
export function allowCard(requestId: string, seen: { shown?: string; whole: boolean }): () => void {
  const card = open.get(requestId);
  open.delete(requestId);
  if (!card) return () => {};
  return give(card.call, { pin: card.pin, ...(seen.shown !== undefined ? { shown: seen.shown } : {}), whole: seen.whole, at: Date.now() });
}

// A denied, lapsed or withdrawn card's pin goes with it, and no other.
export function dropCardPin(requestId: string): void {
  open.delete(requestId);
}

// A yes given without a card of the gate's (a permit): pinned to the target it judged.
export function pinCall(session: string, tool: string, args: unknown, target: Pick<Target, "key" | "words">): void {
  give(callKey(session, tool, args), { pin: pinOf(target), whole: false, at: Date.now() });
}

// A yes given on Claude Code's own card of the call, which said all it comes to.
export function allowCall(session: string, tool: string, args: unknown, shown: string): () => void {
  return give(callKey(session, tool, args), { shown, whole: true, at: Date.now() });
}

// The oldest live yes of this call, taken once.
export function takeYes(session: string, tool: string, args: unknown): Yes | undefined {
  const k = callKey(session, tool, args);
  const list = live(given.get(k));
  const first = list.shift();
  if (list.length) given.set(k, list);
  else given.delete(k);
  return first;
}

// The pins of this call's cards still open: a call that comes with no yes
// while one is open must come to what each of them shows.
export function openPins(session: string, tool: string, args: unknown): Pin[] {
  const k = callKey(session, tool, args);
  const now = Date.now();
  return [...open.values()].filter((c) => c.call === k && now - c.pin.at < PIN_LIFE_MS).map((c) => c.pin);
}

export function forgetPins(): void {
  open.clear();
  given.clear();
}

// The pin of a card whose names came to no target: its act may come to none either.
export const NO_TARGET = "none:";

// The act's check: the target now is the one pinned, else a sentence.
export function samePinned(pinned: Pick<Pin, "key" | "words"> | undefined, now: Target | undefined): void {
  if (!pinned) return;
  if (pinned.key === NO_TARGET) {
    if (now) refuse(`The card said ${pinned.words.replace(/\.$/, "")}, but this call would now act on ${now.words}; nothing was done.`);
    return;
  }
  if (!now) refuse(`The card showed ${pinned.words}, but this call now comes to nothing the app can name; nothing was done.`);
  if (now!.key !== pinned.key) refuse(`The card showed ${pinned.words}, but this call would now act on ${now!.words}; nothing was done.`);
}
