// Answers "overlap-check": an edit goes on at once unless another session
// changed one of its files lately; then the person decides, from the inbox
// or from either session's card, within the native side's limit.
import { asker, type Answer, type OverlapQuestion } from "../bridge";
import { addNeed, resolveNeed } from "../state/needs";
import { notifyIfOutOfView } from "../ui/notify";
import { type OverlapFile, answerOverlap, ask, dropOverlap, noteEdit, othersOf } from "../state/overlaps";
import { sessionById } from "../state/sessions";
import { openTab, showTab, workbench } from "../state/workbench";

// The native side waits 590 s; the page lets go a little earlier so its
// answer is never the late one.
const LIMIT_MS = 585_000;

const nameOf = (id: string) => sessionById(id)?.title ?? id;

// The view of the session about to edit, where the same card waits.
function showSession(id: string): void {
  const s = sessionById(id);
  if (!s) return;
  const kind = s.kind === "terminal" ? "terminal" : "chat";
  const key = `${kind}:${id}`;
  if (workbench.tabs.some((t) => t.key === key)) showTab(key);
  else openTab({ key, kind, title: s.title, sessionId: id });
}

export function filesOf(q: OverlapQuestion): OverlapFile[] {
  const files = Array.isArray(q.files) ? q.files : [];
  return files.flatMap((f: unknown) => {
    const o = f as { file?: unknown; path?: unknown };
    return typeof o?.file === "string" && typeof o.path === "string" ? [{ file: o.file, path: o.path }] : [];
  });
}

export async function answerOverlapCheck(q: OverlapQuestion, expired: AbortSignal, now = Date.now()): Promise<Answer> {
  const sessionId = typeof q.ws_session === "string" ? q.ws_session : "";
  const files = filesOf(q);
  const others = othersOf(sessionId, files, now);
  if (!others.length) {
    noteEdit(sessionId, files, now);
    return { result: { decision: "allow" } };
  }
  const key = `overlap:${q.id}`;
  const other = others[0]!;
  const mins = Math.max(1, Math.round((now - other.at) / 60000));
  const title = `${nameOf(sessionId)} wants to edit ${other.path}`;
  const detail = `${nameOf(other.sessionId)} changed it ${mins} min ago. If nobody answers within ten minutes, the agent asks in its own view.`;
  const stop = () => answerOverlap(q.id, { decision: "deny", reason: `Another session (${nameOf(other.sessionId)}) is changing ${other.path}; wait for it or ask the person.` });
  addNeed({
    key,
    kind: "overlap",
    sessionId,
    title,
    detail,
    open: () => showSession(sessionId),
    actions: [
      { label: "Let it go on", primary: true, run: () => answerOverlap(q.id, { decision: "allow" }) },
      { label: "Stop the edit", danger: true, run: stop },
    ],
  });
  void notifyIfOutOfView(sessionId, "Two sessions edit one file", `${title}. ${detail} Answer in the Needs you list.`);
  expired.addEventListener("abort", () => {
    dropOverlap(q.id);
    resolveNeed(key);
  });
  const answer = await ask({ id: q.id, sessionId, tool: String(q.tool ?? ""), files, others, asked: now });
  resolveNeed(key);
  if (answer.decision === "allow") noteEdit(sessionId, files, Date.now());
  return { result: answer };
}

export function startOverlapAnswers(): () => void {
  return asker.register("overlap-check", { limitMs: LIMIT_MS, answer: (q, expired) => answerOverlapCheck(q, expired) });
}
