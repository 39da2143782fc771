// Forking a Claude Code conversation at one of the person's prompts: the
// native side copies the transcript up to just before that prompt under a new
// id, and a new session resumes that copy in the same folder. The session
// forked from, its transcript and its files stay as they are.
import { invoke, sentenceOf } from "../bridge";
import type { RewindPoint } from "../bridge/commands/rewind";
import { type Session, sessionById, sessionControl } from "../state/sessions";
import { type StampedPrompt, forkable, promptsOf } from "../state/fork";
import { toast } from "../state/toasts";
import { confirm } from "../ui/dialog";
import { newUuid } from "../state/ids";
import { clip } from "../state/text";
import { counted } from "../ui/count";

export type { StampedPrompt };
export { forkable };

const stampMs = (p: StampedPrompt) => Date.parse(p.ts);

// The prompt that started the turn a point was kept before. A chat keeps the
// point just before it sends the prompt; a terminal's turn keeps it when its
// hook reports the prompt: either way the prompt is the one stamped nearest to
// the point (on a tie, the later), among those nearer to it than to the points
// before and after it.
export function promptOfPoint(points: readonly RewindPoint[], prompts: readonly StampedPrompt[], n: number): StampedPrompt | undefined {
  const sorted = [...points].sort((a, b) => a.at - b.at);
  const i = sorted.findIndex((p) => p.n === n);
  if (i < 0) return undefined;
  const at = sorted[i]!.at;
  const prev = sorted[i - 1]?.at ?? -Infinity;
  const next = sorted[i + 1]?.at ?? Infinity;
  let best: { p: StampedPrompt; d: number } | undefined;
  for (const p of prompts) {
    const t = stampMs(p);
    if (!Number.isFinite(t) || t <= prev || t >= next) continue;
    const d = Math.abs(t - at);
    if (d > t - prev || d > next - t) continue;
    if (!best || d <= best.d) best = { p, d };
  }
  return best?.p;
}

// The session's prompts as its transcript stamps them: the chat view keeps
// them current after each turn; a session whose chat is not open reads them.
export async function loadPrompts(s: Session | undefined, known: readonly StampedPrompt[] = []): Promise<StampedPrompt[]> {
  const can = forkable(s);
  if (!can.ok) return [];
  const answer = await invoke("transcript", { cwd: can.cwd, id: can.sid });
  if (!answer || "same" in answer) return [...known];
  return promptsOf(answer);
}

export function firstLine(text: string, max = 90): string {
  const line = text.trim().split("\n")[0] ?? "";
  return clip(line, max);
}

export interface Forked {
  kept: number;
  session?: Session;
  error?: string; // the new session did not start (the fork itself is written)
}

// Forks the conversation of `sessionId` just before `prompt` and starts the
// new session. A fork at the very first prompt keeps nothing, so the new
// session starts with an empty conversation. Rejects with the native
// sentence when the fork is refused.
export async function forkAt(sessionId: string, prompt: StampedPrompt, newSid: string = newUuid()): Promise<Forked> {
  const s = sessionById(sessionId);
  const can = forkable(s);
  if (!can.ok) throw can.why;
  const { kept } = await invoke("rewind_fork_claude", { cwd: can.cwd, sid: can.sid, ts: prompt.ts, newSid });
  const start = sessionControl()?.start;
  if (!start) return { kept, error: "Sessions cannot be started from here right now." };
  try {
    const session = await start({
      agent: "claude",
      driver: "claude-pty",
      stream: s!.kind === "claude-stream",
      cwd: s!.cwd,
      title: `${s!.title} (fork)`,
      ...(s!.projectRoot ? { projectRoot: s!.projectRoot } : {}),
      ...(s!.worktree ? { worktree: s!.worktree } : {}),
      ...(s!.role ? { role: s!.role } : {}),
      ...(typeof (s!.options as Record<string, unknown> | undefined)?.model === "string" ? { model: (s!.options as Record<string, string>).model } : {}),
      ...(kept > 0 ? { resumeId: newSid } : {}),
    });
    return { kept, session };
  } catch (error) {
    return { kept, error: sentenceOf(error) };
  }
}

// What the person is asked before a fork, wherever it starts.
export function askToFork(prompt: StampedPrompt): Promise<boolean> {
  return confirm({
    title: "Fork the conversation before this message?",
    body: [
      `“${firstLine(prompt.text, 200)}”`,
      "A new session starts with the conversation up to just before this message; this session and its conversation stay as they are.",
      "Files are not changed by a fork: go back to a point first to put them back too.",
    ],
    confirmLabel: "Fork",
  });
}

// A fork's outcome in words.
export function forkOutcome(r: Forked): { ok: boolean; text: string } {
  if (r.error) return { ok: false, text: `The conversation was forked (${counted(r.kept, "message")} kept), but the new session did not start: ${r.error}` };
  return {
    ok: true,
    text: r.kept ? `Forked: the new session goes on from ${counted(r.kept, "message")} before that one.` : "That was the first message: the new session starts with an empty conversation.",
  };
}

// A fork asked for from a message of the chat: the same question and
// commands as from the checkpoints; the new session opens as it starts, and
// the outcome is told in a toast (the chat has no place of its own for it).
export async function forkFromMessage(sessionId: string, prompt: StampedPrompt): Promise<void> {
  if (!(await askToFork(prompt))) return;
  try {
    const outcome = forkOutcome(await forkAt(sessionId, prompt));
    if (outcome.ok) toast.done(outcome.text);
    else toast.error(outcome.text);
  } catch (error) {
    toast.error(error);
  }
}
