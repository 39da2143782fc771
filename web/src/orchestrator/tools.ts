// The tool runner: every Orchestrator tool that reaches the page ("queen-tool")
// mapped to the handler that keeps its catalogue entry's promise, and the
// answer (`{result}` or the refusal's sentence) sent back by id.
import type { Answer, ToolQuestion } from "../bridge";
import { sentenceOf } from "../bridge";
import { sessionById } from "../state/sessions";
import { callerName, callerOf } from "./caller";
import { type Args, oneLine, refuse } from "./find";
import { logTool } from "./store";
import { CALL_CARD, DOES } from "./gate";
import { askPerson, takeSeen } from "./cards";
import { hold, loadHostNames, pageAsks } from "./permits";
import { unquote } from "./words";
import { TARGETED, type Target, drawnWords, openPins, samePinned, takeYes, targetOf } from "./target";
import * as S from "./sessionTools";
import * as P from "./projectTools";
import * as R from "./restTools";
import * as M from "./reminders";
import { proposePlan } from "./plan";
import { logbook } from "../state/logbook";
import { unknownMembers } from "../state/callRows";
import { shownText } from "../state/shownText";

export type Handler = (c: S.Ctx, expired: AbortSignal) => Promise<unknown>;

// One row per tool of the catalogue but `cloud_request_secret`, which the
// native side answers itself.
export const TOOLS: Record<string, Handler> = {
  cloud_overview: S.overview,
  cloud_session: S.session,
  cloud_messages: S.messages,
  cloud_start_session: S.startSession,
  cloud_set_role: S.setRole,
  cloud_roles: S.roles,
  cloud_folder: P.folder,
  cloud_projects: P.projects,
  cloud_project: P.project,
  cloud_move_sessions: P.moveSessions,
  cloud_rename_session: S.renameSession,
  cloud_close_session: S.closeSession,
  cloud_restart_session: S.restartSession,
  cloud_resume_session: S.resumeSession,
  cloud_message_session: S.messageSession,
  cloud_post: R.post,
  cloud_status: R.status,
  cloud_tasks: R.tasks,
  cloud_pipelines: R.pipelines,
  cloud_propose_task: R.proposeTask,
  cloud_task_decide: R.taskDecide,
  cloud_task_priority: R.taskPriority,
  cloud_budget: R.budget,
  cloud_start_on_task: R.startOnTask,
  cloud_knowledge: R.knowledge,
  cloud_docs: R.docs,
  cloud_memory: R.memory,
  cloud_history: R.history,
  cloud_related: R.related,
  cloud_notify: R.notify,
  cloud_remind: M.remind,
  cloud_reminders: M.reminders,
  cloud_remind_cancel: M.remindCancel,
  cloud_conversation_title: R.conversationTitle,
  cloud_conversation_start: R.conversationStart,
  cloud_conversation_message: R.conversationMessage,
  cloud_move_everything: R.moveEverything,
  cloud_open: R.open,
  cloud_propose_plan: proposePlan,
};

// What the log says of an outcome the person would otherwise not see.
const NOTES: Partial<Record<string, (r: Record<string, unknown>) => string>> = {
  cloud_move_everything: (r) => `${Array.isArray(r?.moved) ? r.moved.length : 0} moved to ${String(r?.host ?? "the host")}, ${Array.isArray(r?.not_moved) ? r.not_moved.length : 0} stayed`,
  cloud_notify: (r) => (r?.held ? "held back" : r?.sent ? "sent" : "not sent"),
};

// A word for what an action came to, from the members the tools answer.
function outcomeOf(result: unknown): string {
  const r = (result && typeof result === "object" ? result : {}) as Record<string, unknown>;
  if (r.queued === true) return typeof r.text === "string" ? r.text : "queued";
  for (const k of ["started", "closed", "restarted", "resumed", "renamed", "created", "deleted", "offered", "cancelled"]) if (r[k] !== undefined) return k;
  if (r.sent === true) return typeof r.when === "string" ? `sent ${r.when}` : "sent";
  return "";
}

// The native side waits 600 s; the page lets go a little before.
export const TOOL_LIMIT_MS = 595_000;

function summaryOf(args: Args): string {
  const parts: string[] = [];
  for (const k of ["action", "name", "session", "conversation", "project", "cwd", "folder", "role", "host", "title", "text", "prompt"]) {
    const v = args[k];
    if (typeof v === "string" && v.trim()) parts.push(oneLine(v, 80));
  }
  return parts.join(" · ");
}

// Every member of the call, labelled and whole, for the page's own card.
function inputLines(args: Args): string {
  return Object.entries(args)
    .map(([k, v]) => `${k}: ${typeof v === "string" ? v : JSON.stringify(v)}`)
    .join("\n");
}

// What the Orchestrator only reads leaves no line in the logbook.
const READS = new Set([
  "cloud_overview", "cloud_session", "cloud_messages", "cloud_roles", "cloud_projects", "cloud_status", "cloud_tasks", "cloud_pipelines",
  "cloud_knowledge", "cloud_docs", "cloud_memory", "cloud_history", "cloud_related", "cloud_reminders",
]);
const READ_ACTIONS = new Set(["get", "queue"]);

// A conversation's action in the logbook: the tool, the names it acted on and
// its outcome; what was written (a prompt, a message) stays out.
function logAction(tool: string, args: Args, conv: string, by: string, outcome: string, ok: boolean): void {
  if (READS.has(tool) || (tool === "cloud_budget" && READ_ACTIONS.has(String(args.action ?? "get")))) return;
  const names: string[] = [];
  for (const k of ["action", "name", "session", "conversation", "folder", "role", "host", "title", "new_name"]) {
    const v = args[k];
    if (typeof v === "string" && v.trim()) names.push(oneLine(v, 60));
  }
  const target = typeof args.session === "string" ? args.session : typeof args.name === "string" ? args.name : undefined;
  const project = typeof args.project === "string" ? args.project : typeof args.cwd === "string" ? args.cwd : undefined;
  void logbook({
    kind: `queen.${tool.replace(/^cloud_/, "")}`,
    tool,
    conv,
    by,
    state: ok ? "done" : "refused",
    ...(target ? { session: target } : {}),
    ...(project ? { project } : {}),
    summary: [names.join(" · "), outcome].filter(Boolean).join(" — "),
  });
}

let callCards = 0;

export async function runTool(q: ToolQuestion, expired: AbortSignal = new AbortController().signal): Promise<Answer> {
  const tool = typeof q.tool === "string" ? q.tool : "";
  const args = (q.args && typeof q.args === "object" && !Array.isArray(q.args) ? q.args : {}) as Args;
  const caller = callerOf(q);
  const handler = Object.prototype.hasOwnProperty.call(TOOLS, tool) ? TOOLS[tool] : undefined;
  const by = callerName(caller, (id) => sessionById(id)?.title);
  const entry = { at: Date.now(), tool, by, summary: summaryOf(args) };
  if (!handler) {
    const error = `The app does not know the tool ${tool || "(none)"}.`;
    logTool({ ...entry, ok: false, sentence: error });
    return { error };
  }
  // A member the tool does not take was drawn on its card as such and only
  // Deny was offered: whoever carries the call out refuses it.
  const extra = unknownMembers(tool, args);
  if (extra.length) {
    const error = `${tool} does not take ${extra.map((k) => `"${shownText(k)}"`).join(", ")}; nothing was done.`;
    logTool({ ...entry, ok: false, sentence: error });
    return { error };
  }
  const conv = caller.kind === "queen" ? caller.session : "";
  try {
    // Taken before the handler can refuse, so a yes never outlives its call.
    // The card that said yes, the surface it was said on and the act must
    // all name one target.
    const yes = caller.session ? takeYes(caller.session, tool, args) : undefined;
    const pinned = yes?.pin;
    const waiting = !yes && caller.session ? openPins(caller.session, tool, args) : [];
    let shown = caller.kind === "queen" && yes?.whole ? yes.shown ?? "" : undefined;
    // What the call acts on, found once; a name that finds nothing is left
    // for the handler to refuse in its own order, with the same resolver.
    const hosts = TARGETED.has(tool) ? await loadHostNames() : {};
    const find = (): Target | undefined => {
      try {
        return targetOf(tool, args, caller, hosts);
      } catch (e) {
        if (yes || waiting.length) throw e;
        return undefined;
      }
    };
    let target = find();
    // A card (or a permit) named this call's target: the act is on that one.
    samePinned(pinned, target);
    if (yes?.shown) samePinned({ key: yes.shown, words: drawnWords(yes.shown) }, target);
    // No yes came for it, yet a card of this very call is open: the act
    // comes to what each such card shows, or not at all.
    for (const p of waiting) samePinned(p, target);
    // The native side let this call through, but its caller counts as asking.
    if (await pageAsks(caller, tool, args)) {
      const key = `${CALL_CARD}${++callCards}`;
      const allowed = await askPerson(
        {
          key,
          kind: "approval",
          ...(caller.session ? { sessionId: caller.session } : {}),
          title: `${by} wants to ${DOES[tool] ?? `run ${tool}`}`,
          detail: inputLines(args),
          data: { tool, input: args },
          ...(target ? { target: { key: target.key, words: target.words } } : {}),
        },
        expired,
      );
      const seen = takeSeen(key);
      if (!allowed) refuse("The person declined this action.");
      // Names may have moved while the card was open: the act is on what it showed.
      const before = target;
      target = find();
      if (before) samePinned(before, target);
      else if (target) refuse(`The card found nothing this call acts on, but it would now act on ${target.words}; nothing was done.`);
      if (seen?.shown) samePinned({ key: seen.shown, words: drawnWords(seen.shown) }, target);
      // Allowed with all it comes to shown: that card was the one to ask.
      if (seen?.whole) shown = seen.shown ?? "";
    }
    const approved = shown !== undefined;
    const answer = unquote(await handler({ args, caller, tool, approved, ...(shown ? { shown } : {}), ...(target ? { target } : {}) }, expired));
    // What the answer quotes (titles, messages) the caller now holds.
    if (caller.session) hold(caller.session, answer.from, "read");
    const result = answer.value;
    const note = NOTES[tool]?.(result as Record<string, unknown>);
    logTool({ ...entry, ...(note ? { summary: [entry.summary, note].filter(Boolean).join(" · ") } : {}), ok: true });
    if (conv) logAction(tool, args, conv, by, note ?? outcomeOf(result), true);
    return { result: result ?? null };
  } catch (error) {
    const sentence = sentenceOf(error);
    logTool({ ...entry, ok: false, sentence });
    if (conv) logAction(tool, args, conv, by, sentence, false);
    return { error: sentence };
  }
}
