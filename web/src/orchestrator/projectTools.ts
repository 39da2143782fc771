// The tools that organise: folders in a project (how the sidebar groups its
// sessions), the project list, a project's priority and authority, moving
// sessions between folders.
import { patchSession, sessions, type Session } from "../state/sessions";
import { askPerson } from "./cards";
import { type Args, baseName, findProject, knownProjects, need, projectOf, refuse, stateWord, str } from "./find";
import { type By, type Target, folderNamed, sessionNamed } from "./target";
import { type Authority, orch, scheduleKeep, setOrch } from "./store";
import { logSession, logbook } from "../state/logbook";

// A project the person set to observe is read-only for the Orchestrator:
// whatever it would do there waits for the person's yes.
// `approved`: the person allowed this very call on a card that said the
// project is set to observe; they are not asked twice. `call`: the card is
// drawn from the call, with what it comes to, as the gate's card is.
export async function observeGuard(root: string | undefined, doing: string, expired?: AbortSignal, approved?: boolean, call?: { tool: string; args: Args; target?: Target }): Promise<void> {
  if (!root || orch.rules.authority[root] !== "observe" || approved) return;
  const yes = await askPerson(
    {
      kind: "approval",
      title: `The Orchestrator wants to ${doing} in ${baseName(root)}`,
      detail: `${baseName(root)} is set to observe: the Orchestrator only reads there.`,
      ...(call?.tool ? { data: { tool: call.tool, input: call.args } } : {}),
      ...(call?.target ? { target: { key: call.target.key, words: call.target.words } } : {}),
    },
    expired,
  );
  if (!yes) refuse(`${baseName(root)} is read-only for the Orchestrator (observe), and the person kept it so; nothing was done.`);
}

export function folderOf(s: Session): string | undefined {
  return typeof s.folder === "string" && s.folder ? s.folder : undefined;
}

export function addFolder(root: string, name: string): boolean {
  const list = orch.folders[root] ?? [];
  if (list.some((f) => f.toLowerCase() === name.toLowerCase())) return false;
  setOrch("folders", root, [...list, name]);
  scheduleKeep();
  void logbook({ kind: "folder.created", project: root, folder: name, summary: `folder ${name} made in ${baseName(root)}` });
  return true;
}

export { folderNamed } from "./target";

export async function folder(c: { args: Args; target?: Target }, expired?: AbortSignal) {
  const action = need(c.args, "action");
  const name = need(c.args, "name");
  const project = str(c.args, "project");
  if (action === "create") {
    if (!project) refuse("project is required to create a folder.");
    const p = findProject(project, true);
    await observeGuard(p.root, `make the folder "${name}"`, expired, false, { tool: "cloud_folder", args: c.args, ...(c.target ? { target: c.target } : {}) });
    if (!addFolder(p.root, name)) refuse(`${p.name} already has a folder "${name}".`);
    return { created: name, project: p.name };
  }
  const { project: p, folder: have } = folderNamed(c.args);
  const list = orch.folders[p.root] ?? [];
  await observeGuard(p.root, `${action} the folder "${have}"`, expired, false, { tool: "cloud_folder", args: c.args, ...(c.target ? { target: c.target } : {}) });
  // Read after the person's answer: sessions may have come and gone meanwhile.
  const members = sessions.list.filter((s) => projectOf(s) === p.root && folderOf(s) === have);
  if (action === "rename") {
    const to = need(c.args, "new_name");
    if (list.some((f) => f.toLowerCase() === to.toLowerCase() && f !== have)) refuse(`${p.name} already has a folder "${to}".`);
    setOrch("folders", p.root, list.map((f) => (f === have ? to : f)));
    for (const s of members) patchSession(s.id, { folder: to });
    scheduleKeep();
    void logbook({ kind: "folder.renamed", project: p.root, folder: have, to, count: members.length, summary: `folder ${have} renamed ${to}` });
    return { renamed: have, to, project: p.name, sessions: members.length };
  }
  if (action === "delete") {
    setOrch("folders", p.root, list.filter((f) => f !== have));
    for (const s of members) patchSession(s.id, { folder: undefined });
    scheduleKeep();
    void logbook({ kind: "folder.deleted", project: p.root, folder: have, count: members.length, summary: `folder ${have} deleted; its sessions stay in ${p.name}` });
    return { deleted: have, project: p.name, sessions_left_in_project: members.length };
  }
  return refuse("action is create, rename or delete.");
}

export async function projects() {
  const all = knownProjects();
  const out = all.map((p) => {
    const own = sessions.list.filter((s) => !s.orchestrator && projectOf(s) === p.root);
    return {
      name: p.name,
      root: p.root,
      ...(p.host ? { host: p.host } : {}),
      authority: orch.rules.authority[p.root] ?? "organise",
      priority: orch.rules.priority[p.root] ?? 2,
      folders: orch.folders[p.root] ?? [],
      sessions: own.map((s) => ({ key: s.id, name: s.title, state: stateWord(s), folder: folderOf(s) ?? null })),
    };
  });
  const inAny = new Set(all.map((p) => p.root));
  const loose = sessions.list.filter((s) => !s.orchestrator && !inAny.has(projectOf(s)));
  return { projects: out, no_project: loose.map((s) => ({ key: s.id, name: s.title })) };
}

const AUTHORITIES: Authority[] = ["observe", "organise", "execute"];

export async function project(c: { args: Args }, expired?: AbortSignal) {
  const p = findProject(need(c.args, "project"), true);
  const done: Record<string, unknown> = { project: p.name };
  const pr = c.args.priority;
  if (pr !== undefined) {
    if (pr !== 1 && pr !== 2 && pr !== 3) refuse("priority is 1, 2 or 3.");
    setOrch("rules", "priority", p.root, pr as 1 | 2 | 3);
    done.priority = pr;
  }
  const auth = str(c.args, "authority");
  if (auth) {
    if (!AUTHORITIES.includes(auth as Authority)) refuse("authority is observe, organise or execute.");
    const yes = await askPerson(
      { kind: "approval", title: `The Orchestrator asks for authority "${auth}" in ${p.name}`, detail: `Now: ${orch.rules.authority[p.root] ?? "organise"}.` },
      expired,
    );
    if (!yes) {
      scheduleKeep();
      refuse(`The person kept the authority of ${p.name} at ${orch.rules.authority[p.root] ?? "organise"}.`);
    }
    setOrch("rules", "authority", p.root, auth as Authority);
    done.authority = auth;
  }
  if (pr === undefined && !auth) refuse("Pass priority or authority.");
  scheduleKeep();
  return done;
}

export async function moveSessions(c: { args: Args; caller: By; target?: Target }, expired?: AbortSignal) {
  const refs = Array.isArray(c.args.sessions) ? c.args.sessions.filter((x): x is string => typeof x === "string") : [];
  if (!refs.length) refuse("sessions is required: a list of names or keys.");
  if (!("folder" in c.args)) refuse("folder is required (a name, or null to take them out).");
  const target = c.args.folder === null ? null : str(c.args, "folder");
  if (target === "") refuse("folder is a name, or null to take them out.");
  const list = c.target?.sessions ?? refs.map((r) => sessionNamed(r, c.caller));
  const given = str(c.args, "project");
  const root = given ? findProject(given, true).root : undefined;
  const moved: string[] = [];
  for (const s of list) if (root && projectOf(s) !== root) refuse(`${s.title} is not in ${baseName(root)}: a folder holds only sessions of its own project.`);
  for (const r of new Set(list.map(projectOf))) await observeGuard(r, "move sessions between folders", expired, false, { tool: "cloud_move_sessions", args: c.args, ...(c.target ? { target: c.target } : {}) });
  for (const s of list) {
    const own = projectOf(s);
    if (target) addFolder(own, target);
    const from = folderOf(s);
    patchSession(s.id, { folder: target ?? undefined });
    moved.push(s.title);
    void logSession("moved", s, { folder: from, to: target ?? "no folder", summary: `${from ?? "no folder"} → ${target ?? "no folder"}` });
  }
  return { moved, folder: target };
}
