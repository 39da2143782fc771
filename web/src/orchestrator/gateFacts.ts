// What an Orchestrator's action would change, found on the page for its
// approval card: the session a name stands for, the host a move goes to and
// what goes there, the task a number stands for. The call's own members are
// drawn as they came (ui/toolRows); these rows say what they come to.
import { invoke } from "../bridge";
import { sessions } from "../state/sessions";
import type { Row } from "../state/callRows";
import { type Args, findProject, knownProjects, need, projectOf, str } from "./find";
import { folderNamed } from "./projectTools";
import { placeOf, placeWords } from "./place";
import { waitingQuestion } from "./sessionTools";
import { type By, closedNamed, noteDrawn, partsOf, projectAt, sessionNamed, targetOrWhy, taskNumber } from "./target";
import type { TargetParts } from "../state/targetParts";
import { orch } from "./store";

export interface Facts {
  rows: Row[];
  // Every lookup answered: the card says all the action changes.
  complete: boolean;
  // The key of the target the card named (target.ts): the act checks it.
  shown?: string;
}

const fact = (label: string, value: string, target?: TargetParts): Row => ({ key: "", label, value, ...(value.includes("\n") ? { block: true } : {}), ...(target ? { target } : {}) });

// A name the tools resolve, or why it does not resolve; never throws.
function tryTo<T>(f: () => T): T | string {
  try {
    return f();
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

const SESSION_TOOLS = new Set(["cloud_close_session", "cloud_restart_session", "cloud_set_role", "cloud_message_session", "cloud_start_on_task"]);

// `by`: who calls. The cards drawn without one are of a Derar
// conversation's own calls (her gate's, Claude Code's own card of them).
export async function gateFacts(tool: string, input: unknown, by: By = { kind: "queen", session: "" }): Promise<Facts> {
  const args = (input && typeof input === "object" && !Array.isArray(input) ? input : {}) as Args;
  const where = (a: Args) => projectAt(a, by);
  const rows: Row[] = [];
  let complete = true;
  const place = (root: string, host?: string) => `${root}${host ? ` on ${host}` : " on this computer"}`;
  let root: string | undefined;
  if (SESSION_TOOLS.has(tool) && str(args, "session")) {
    const s = tryTo(() => sessionNamed(str(args, "session"), by));
    if (typeof s === "string") {
      rows.push(fact("Acts on", s));
      complete = false;
    } else {
      root = projectOf(s);
      rows.push(fact("Acts on", `${s.title} — ${place(s.cwd, s.host)}`, partsOf(s.title, s)));
      // Text alone answers a single waiting question: the card says so, and
      // is then the one card for it.
      const waiting = tool === "cloud_message_session" && !Array.isArray(args.answers) ? waitingQuestion(s) : null;
      if (waiting?.asked.length === 1 && str(args, "text")) rows.push(fact("Answers", `${s.title}'s waiting question: ${waiting.asked[0]!.question}`));
    }
  }
  // A start's place as the start itself resolves it: host and absolute folder.
  const startsIn = async (at: Args) => {
    const loaded = await invoke("remote_hosts_load").catch(() => null);
    // Without the hosts, a host's name may come to another place.
    if (!loaded) complete = false;
    const p = tryTo(() => placeOf(at, loaded ? { registry: loaded.registry, aliases: loaded.aliases } : {}));
    if (typeof p === "string") {
      rows.push(fact("Starts in", p));
      complete = false;
    } else {
      root = p.path;
      rows.push(fact("Starts in", placeWords(p)));
    }
  };
  if (tool === "cloud_start_session" && str(args, "cwd")) await startsIn(args);
  if (tool === "cloud_resume_session") {
    const x = tryTo(() => closedNamed(need(args, "conversation")));
    if (typeof x === "string") {
      rows.push(fact("Resumes", x));
      complete = false;
    } else {
      root = x.projectRoot ?? x.cwd;
      rows.push(fact("Resumes", `${x.title} — ${place(x.cwd, x.host)}`, partsOf(x.title, x)));
    }
  }
  if (tool === "cloud_start_on_task") {
    const number = tryTo(() => taskNumber(args.task));
    const at = tryTo(() => where(args));
    if (typeof number === "string" || typeof at === "string") {
      rows.push(fact("Task", typeof number === "string" ? number : (at as string)));
      complete = false;
    } else {
      const got = await invoke("cloud_task_show", { ...at, number }).catch(() => null);
      const title = got?.ok ? got.task?.title : undefined;
      if (!title) complete = false;
      rows.push(fact("Task", title ? `#${number} ${title}` : `#${number} (its title could not be read)`));
      // Given to a session that runs, nothing starts; the task's project is asked about.
      if (str(args, "session")) root = at.cwd;
      else await startsIn({ cwd: at.cwd, ...(at.host ? { host: at.host } : {}) });
    }
  }
  if (tool === "cloud_move_everything") {
    let host = str(args, "host");
    if (!host) {
      const loaded = await invoke("remote_hosts_load").catch(() => null);
      const d = loaded?.registry?.default;
      host = d && d !== "local" ? d : "";
      if (!host) complete = false;
      rows.push(fact("Host", host ? `${host} (the default host)` : "No default host is set; nothing would move."));
    } else rows.push(fact("Host", host));
    const here = sessions.list.filter((s) => !s.host && s.state !== "ended");
    rows.push(fact("Moves", here.length ? here.map((s) => s.title).join("\n") : "No session runs on this computer."));
  }
  if (tool === "cloud_task_decide" || tool === "cloud_task_priority") {
    const number = tryTo(() => taskNumber(tool === "cloud_task_decide" ? args.number : args.task));
    const at = tryTo(() => where(args));
    if (typeof number === "string" || typeof at === "string") {
      rows.push(fact("Task", typeof number === "string" ? number : (at as string)));
      complete = false;
    } else {
      root = at.cwd;
      const got = await invoke("cloud_task_show", { ...at, number }).catch(() => null);
      const title = got?.ok ? got.task?.title : undefined;
      if (!title) complete = false;
      rows.push(fact("Task", title ? `#${number} ${title}` : `#${number} (its title could not be read)`));
      if (tool === "cloud_task_decide") rows.push(fact("Decision", args.accept === true ? "Accept" : args.accept === false ? "Decline" : "Neither accept nor decline is given."));
      else rows.push(fact("Priority", str(args, "priority") || "No priority is given."));
    }
  }
  // The folder tools: the project a folder is in, and the sessions they move.
  const projectPlace = (r: string) => place(r, knownProjects().find((p) => p.root === r)?.host);
  const roots: string[] = root ? [root] : [];
  if (tool === "cloud_folder") {
    const at = tryTo(() => (str(args, "action") === "create" ? { project: findProject(need(args, "project"), true), members: null } : folderNamed(args)));
    if (typeof at === "string") {
      rows.push(fact("In", at));
      complete = false;
    } else {
      roots.push(at.project.root);
      rows.push(fact("In", projectPlace(at.project.root)));
      if (at.members) rows.push(fact("Holds", at.members.length ? at.members.map((s) => s.title).join("\n") : "No session."));
    }
  }
  if (tool === "cloud_move_sessions" && Array.isArray(args.sessions)) {
    const moved = args.sessions.map((r) => tryTo(() => sessionNamed(typeof r === "string" ? r : "", by)));
    if (moved.some((s) => typeof s === "string")) complete = false;
    rows.push(fact("Moves", moved.map((s) => (typeof s === "string" ? s : `${s.title} — ${projectPlace(projectOf(s))}`)).join("\n")));
    for (const s of moved) if (typeof s !== "string") roots.push(projectOf(s));
  }
  // The one target the permit, the act and the Needs-you entry read too.
  const loaded = await invoke("remote_hosts_load").catch(() => null);
  const d = loaded?.registry?.default;
  const target = targetOrWhy(tool, args, by, loaded ? { registry: loaded.registry, aliases: loaded.aliases, ...(typeof d === "string" && d ? { default: d } : {}) } : {});
  if (typeof target === "string") {
    complete = false;
    if (!rows.length) rows.push(fact("Acts on", target));
  }
  else if (target) {
    noteDrawn(target);
    if (!rows.length) rows.push(fact("Acts on", target.words, target.parts));
  }
  for (const r of new Set(roots)) if (orch.rules.authority[r] === "observe") rows.push(fact("Note", `${r} is set to observe: the Orchestrator only reads there.`));
  return { rows, complete, ...(target && typeof target !== "string" ? { shown: target.key } : {}) };
}
