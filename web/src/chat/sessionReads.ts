// What the session side panels read of a session and keep for it: the
// companion's statistics and activity, the files it touched with the turn
// that touched them, saved context sessions and hand-off packages, the
// hand-over record and the long tool results of its transcript. A read
// that fails settles as its sentence (or as nothing found, where the panel
// shows nothing then).
import { invoke, sentenceOf } from "../bridge";
import type { SubagentInfo } from "../bridge/commands/surface";
import { type AnswerPage, isHtmlDocument, isSvg } from "./answerPage";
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

// The transcript file Claude Code keeps of the session, when there is one.
export const transcriptExists = (at: At, id: string) => invoke("transcript_exists", { cwd: at.cwd, id, ...hostArg(at) }).catch(() => false);
export const revealTranscript = (at: At, id: string) => invoke("reveal_transcript", { cwd: at.cwd, id, ...hostArg(at) });

// A page or drawing the agent wrote is shown as such; its text stays one
// click away in the editor.
function pageOf(path: string, text: string): { page?: AnswerPage } {
  const lower = path.toLowerCase();
  const title = path.split("/").pop() ?? path;
  if ((lower.endsWith(".html") || lower.endsWith(".htm")) && isHtmlDocument(text)) return { page: { kind: "html", text, title } };
  if (lower.endsWith(".svg") && isSvg(text)) return { page: { kind: "svg", text, title } };
  return {};
}

// A file the agent wrote, as the panel shows it: a picture, a page, or text.
export async function readArtifact(at: At, path: string): Promise<{ text: string; image?: string; page?: AnswerPage }> {
  const v = await invoke("read_artifact", { path, ...hostArg(at) });
  if (v.kind === "image") return { text: "", image: `data:${v.mime};base64,${v.content}` };
  if (v.kind === "text") return { text: v.content, ...pageOf(path, v.content) };
  return { text: v.kind === "too_large" ? "This file is too large to show here." : v.content || v.kind };
}
export const artifactDiff = async (at: At, path: string) => (await invoke("artifact_diff", { path, ...hostArg(at) })) ?? "No changes.";
export const openArtifact = (at: At, path: string, reveal: boolean) => invoke("open_artifact", { path, reveal, ...hostArg(at) }).then(() => {});

export const readSubagents = (at: At, id: string) => (id ? invoke("subagents", { cwd: at.cwd, id, ...hostArg(at) }) : Promise.resolve([] as SubagentInfo[]));
export const readSubTranscript = (at: At, id: string, agentId: string) => invoke("sub_transcript", { cwd: at.cwd, id, agentId, ...hostArg(at) });

// A side question goes to a fork of the conversation; its stop is best effort.
export const askAside = (args: { sideId: string; turn: number; cwd: string; resumeSid: string; fork: boolean; question: string }) => invoke("side_ask", args);
export const stopAside = (sideId: string, turn: number) => void invoke("side_stop", { sideId, turn }).catch(() => {});

// Asked with the stamp of the last answer, so an unchanged transcript costs nothing.
export const readTranscript = (at: At, id: string, known?: string | null) => invoke("transcript", { cwd: at.cwd, id, ...hostArg(at), ...(known ? { known } : {}) });

// The agent's own terminal line for the session; one that cannot be asked for is not offered.
export const readTuiLine = (agent: string, id: string) => invoke("agent_tui_line", { agent, id }).catch(() => null);
