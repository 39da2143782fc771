// What the session side panels read of a session and keep for it: the
// companion's statistics and activity, the files it touched with the turn
// that touched them, saved context sessions and hand-off packages, the
// hand-over record and the long tool results of its transcript. A read
// that fails settles as its sentence (or as nothing found, where the panel
// shows nothing then).
import { invoke, sentenceOf } from "../bridge";
import { activityOf, metricsOf, toolResultRows, touchedOf, turnOfTouch, underRoot, type Activity, type HandoverGit } from "./sessionData";

// Where a session's records are: its folder, and the host it runs on.
export type At = { cwd: string; host: string | null | undefined };
const hostArg = (at: At): { host?: string } => (at.host ? { host: at.host } : {});

export const readMetrics = (id: string) => invoke("session_metrics", { id }).then(metricsOf, (e: unknown) => ({ ok: false as const, why: sentenceOf(e) }));

// The whole replay, or from a moment on and of chosen kinds.
export async function readActivity(at: At, id: string, since: string | undefined, kinds: string[]): Promise<Activity> {
  const base = { cwd: at.cwd, id, ...hostArg(at) };
  try {
    const answer = since !== undefined || kinds.length > 0 ? await invoke("session_activity", { ...base, ...(since ? { since } : {}), ...(kinds.length ? { kinds } : {}) }) : await invoke("session_replay", base);
    return activityOf(answer);
  } catch (e) {
    return { ok: false, error: sentenceOf(e) };
  }
}

export async function readTouched(at: At, sessionId: string, agentSessionId: string) {
  const [answer, turns] = await Promise.all([
    invoke("touched_files", { list: [["s", at.cwd, agentSessionId]], ...(at.host ? { hosts: { s: at.host } } : {}) }).catch(() => []),
    invoke("review_turns", { id: sessionId, cwd: at.cwd, ...hostArg(at) }).catch(() => null),
  ]);
  return touchedOf(answer, "s").map((t) => ({
    ...t,
    rel: underRoot(t.path, turns?.root ?? at.cwd),
    turn: turns ? turnOfTouch(turns.turns, t, turns.root) : undefined,
  }));
}

export const contextSession = (cwd: string, action: string, extra: { id?: string; app?: string } = {}) => invoke("cv_session", { cwd, action, ...extra });
export const contextHandoff = (cwd: string, action: string, extra: { path?: string; paths?: string[] } = {}) => invoke("cv_handoff", { cwd, action, ...extra });

export async function readHandoverGit(at: At): Promise<{ git: HandoverGit } | { error: string }> {
  try {
    return { git: await invoke("handover_git", { cwd: at.cwd, ...hostArg(at) }) };
  } catch (e) {
    return { error: sentenceOf(e) };
  }
}

// Only a confirmed write is called kept; otherwise the companion's words say what is known.
export async function saveHandover(cwd: string, record: string): Promise<{ said: string } | { error: string }> {
  try {
    const a = await invoke("handover_save", { cwd, record });
    return { said: a.confirmed === true ? `Kept as ${a.key}.` : `Sent as ${a.key}${a.message ? `: ${a.message}` : "; Corvex did not confirm it."}` };
  } catch (e) {
    return { error: sentenceOf(e) };
  }
}

export async function readToolResults(at: At, agentSessionId: string) {
  return toolResultRows(await invoke("session_tool_results", { cwd: at.cwd, id: agentSessionId, ...hostArg(at) }).catch(() => []));
}

export async function readToolResult(at: At, agentSessionId: string, toolUseId: string): Promise<{ id: string; text: string; truncated: boolean } | { id: string; error: string }> {
  try {
    const f = await invoke("session_tool_result", { cwd: at.cwd, id: agentSessionId, toolUseId, ...hostArg(at) });
    return { id: toolUseId, text: f.text, truncated: f.truncated };
  } catch (e) {
    return { id: toolUseId, error: sentenceOf(e) };
  }
}
