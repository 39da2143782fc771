// What the new-session dialog reads and asks of the native side: the agents
// to choose from, this computer's shells, the hosts, roles and models, which
// agents are installed, the folder's facts and run targets, the Replace
// offer, a folder's listing and a new worktree. A read that cannot be made
// settles as nothing known; the ones the dialog shows as its error line
// settle as the sentence.
import { invoke, sentenceOf } from "../bridge";
import type { AgentProfile } from "../bridge/commands/agents";
import type { ProjectInfo, RunTarget } from "../bridge/commands/platform";
import { type StartRequest, rememberAgentTitle } from "./lifecycle";
import { modelNames } from "./catalogue";

export interface AgentChoice {
  id: string;
  name: string;
  driver: StartRequest["driver"];
  binary?: string;
  warning?: string | null;
  chat: boolean;
}

export const SHELL_CHOICE: AgentChoice = { id: "shell", name: "Terminal (a shell)", driver: "shell", chat: false };

export async function loadAgents(): Promise<AgentChoice[]> {
  const profiles = ((await invoke("agent_profiles")) ?? []) as AgentProfile[];
  const out = [SHELL_CHOICE];
  for (const p of profiles) {
    rememberAgentTitle(p.id, p.name);
    const driver = p.driver === "claude-pty" ? "claude-pty" : p.driver === "acp" ? "acp" : "terminal";
    out.push({ id: p.id, name: p.name, driver, binary: p.launch?.binary, warning: p.warning, chat: p.caps?.chat ?? false });
  }
  return out;
}

export const readPlatform = () => invoke("platform_info").catch(() => null);
export const readHostAliases = () => invoke("remote_hosts_load").then((r) => r?.aliases ?? [], () => [] as string[]);
export const readRoles = () => invoke("roles_load").then((r) => r?.roles ?? [], () => []);
export const readModels = () => invoke("models_catalog", { force: false }).then(modelNames, () => [] as string[]);

// Which agents are installed here; not known, nothing is marked.
export const readInstalled = () =>
  invoke("access_agents").then(
    (r) => new Map((r?.agents ?? []).map((a) => [a.id, a.installed] as const)),
    () => new Map<string, boolean>(),
  );

// A check that cannot be made does not hold Replace back: null then.
export const readModeOffer = (cwd: string) => invoke("corvex_mode_offer", { cwd }).catch(() => null);

export const readFacts = (root: string): Promise<ProjectInfo | null> => invoke("project_info", { root }).catch(() => null);
export const readTargets = (cwd: string, host: string): Promise<RunTarget[]> => invoke("run_targets", host ? { cwd, host } : { cwd }).catch(() => []);

// The system's folder dialog: the path chosen, null when none was.
export async function chooseFolder(cwd: string): Promise<{ path: string | null } | { error: string }> {
  try {
    const picked = await invoke("plugin:dialog|open", { directory: true, title: "Choose the session's folder", ...(cwd ? { defaultPath: cwd } : {}) });
    const path = Array.isArray(picked) ? picked[0] : picked;
    return { path: path || null };
  } catch (e) {
    return { error: sentenceOf(e) };
  }
}

export type Browse = { path: string; git: boolean; dirs: { name: string; git: boolean }[]; error?: string };

// One level of folders, the git repositories marked; a refusal is said in the listing.
export async function listFolder(path: string, host: string): Promise<Browse> {
  try {
    const listed = await invoke("list_dir", host ? { path, host } : { path });
    return { path: (listed.path as string | undefined) ?? path, git: listed.git === true, dirs: listed.dirs ?? [] };
  } catch (e) {
    return { path, git: false, dirs: [], error: sentenceOf(e) };
  }
}

// Rejects as the command did: the start shows the sentence.
export async function makeWorktree(cwd: string, branch: string, host: string): Promise<string> {
  const made = await invoke("worker_worktree", { cwd, branch, id: `wt-${Date.now().toString(36)}`, ...(host ? { host } : {}) });
  return made.path;
}
