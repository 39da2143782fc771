// The actions a task notice on the bus offers the person, as buttons: the
// ones that need the person's judgement open the task, accepting or
// declining a proposed shared task is done at once.

export interface NoticeButton {
  action: "show" | "claim" | "verify" | "accept" | "decline";
  label: string;
  // Set for what is done from the notice itself.
  decide?: boolean;
}

export interface Notice {
  task: number;
  local: boolean;
  buttons: NoticeButton[];
}

const LABELS: Record<NoticeButton["action"], string> = {
  show: "Show task",
  claim: "Take it on…",
  verify: "Verify…",
  accept: "Accept",
  decline: "Decline",
};

export function noticeOf(m: { from: string; task_action?: unknown }): Notice | null {
  const a = m.task_action;
  if (!a || typeof a !== "object") return null;
  const { task, actions } = a as { task?: unknown; actions?: unknown };
  if (typeof task !== "number" || !Number.isSafeInteger(task) || task < 1 || !Array.isArray(actions)) return null;
  const local = m.from === "local-tasks";
  if (!local && m.from !== "cloud") return null;
  const buttons: NoticeButton[] = [];
  for (const name of ["show", "claim", "verify", "accept", "decline"] as const) {
    if (!actions.includes(name)) continue;
    // Deciding goes to the team's shared tasks; a local task is opened instead.
    if ((name === "accept" || name === "decline") && local) continue;
    buttons.push({ action: name, label: name === "show" ? `${LABELS.show} #${task}` : LABELS[name], ...(name === "accept" || name === "decline" ? { decide: true } : {}) });
  }
  if (!buttons.length && actions.length) buttons.push({ action: "show", label: `${LABELS.show} #${task}` });
  return buttons.length ? { task, local, buttons } : null;
}

// What a decision taken from a notice came to, in a sentence.
export function decidedLine(task: number, accept: boolean, a: { ok?: boolean; queued?: boolean; retry_in_s?: number; error?: string | null; fix?: unknown; said?: unknown }): { ok: boolean; text: string } {
  if (a.ok && a.queued) return { ok: true, text: `Queued: your team's Corvex is busy; it is sent again in ${a.retry_in_s ?? 0} s.` };
  if (a.ok) return { ok: true, text: `Task #${task} ${accept ? "accepted" : "declined"}.` };
  const fix = typeof a.fix === "string" && a.fix ? ` ${a.fix}` : "";
  // Corvex's own words, beside the sentence that explains them.
  const said = typeof a.said === "string" && a.said.trim() ? ` Corvex said: “${a.said.trim()}”` : "";
  return { ok: false, text: `${a.error || `Task #${task} was not ${accept ? "accepted" : "declined"}.`}${fix}${said}` };
}
