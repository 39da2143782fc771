// What a tool call will do, as the labelled rows its approval card draws.
// Drawn from the call's whole input, never from a one-line summary: a card
// that shows one member while another decides what happens can be made to
// say anything.
import { foldLines, hasHidden } from "./shownText";
import type { TargetParts } from "./targetParts";

export interface Row {
  key: string; // the input's member ("" for a value that stands for the whole call)
  label: string;
  value: string;
  // Drawn as a block under the long-text rule: the card holds Allow until
  // all of it has been shown.
  block?: boolean;
  // Only its size and first lines matter (a file's new text): drawn in a
  // block, but its fold does not hold Allow.
  preview?: boolean;
  // A member the tool does not take.
  unknown?: boolean;
  // The value is a target: drawn as its name, folder and host.
  target?: TargetParts;
}

export interface Drawn {
  rows: Row[];
  unknown: string[]; // members the tool does not take
  hidden: boolean; // any label or value holds a character that draws nothing
}

// The members each tool of the Orchestrator takes, in the catalogue's order
// (a test holds this table to the native catalogue).
export const ORCHESTRATOR_MEMBERS: Record<string, readonly string[]> = {
  cloud_overview: ["detail"],
  cloud_session: ["session", "turns", "cursor", "detail"],
  cloud_messages: ["limit", "cursor", "detail", "session"],
  cloud_start_session: ["name", "cwd", "prompt", "role", "task", "model", "agent", "folder", "branch", "host"],
  cloud_set_role: ["session", "role"],
  cloud_roles: [],
  cloud_folder: ["action", "name", "new_name", "project"],
  cloud_projects: [],
  cloud_project: ["project", "authority", "priority"],
  cloud_move_sessions: ["sessions", "folder", "project"],
  cloud_rename_session: ["session", "name"],
  cloud_close_session: ["session"],
  cloud_restart_session: ["session"],
  cloud_resume_session: ["conversation", "folder"],
  cloud_message_session: ["session", "text", "idempotency_key", "answers"],
  cloud_post: ["project", "text", "kind"],
  cloud_status: ["cwd"],
  cloud_tasks: ["project", "state"],
  cloud_pipelines: ["project"],
  cloud_propose_task: ["project", "title", "goal", "acceptance", "separate_from", "why"],
  cloud_task_decide: ["project", "number", "accept", "reason"],
  cloud_task_priority: ["project", "task", "priority", "labels"],
  cloud_budget: ["action", "total", "tick_minutes", "shares", "conversation", "id", "hold", "plan_scope"],
  cloud_start_on_task: ["project", "task", "role", "agent", "session", "folder"],
  cloud_knowledge: ["project", "session", "query", "limit"],
  cloud_docs: ["project", "session", "query", "page"],
  cloud_memory: ["query", "kind"],
  cloud_history: ["since", "until", "project", "session", "query", "kind", "conversation", "not_conversation", "limit"],
  cloud_related: ["project", "session", "entry", "query", "depth"],
  cloud_notify: ["title", "body", "session", "urgent"],
  cloud_remind: ["text", "at", "every", "on", "for", "session", "conversation"],
  cloud_reminders: ["all"],
  cloud_remind_cancel: ["id"],
  cloud_conversation_title: ["title"],
  cloud_conversation_start: ["title", "text"],
  cloud_conversation_message: ["conversation", "text"],
  cloud_move_everything: ["host"],
  cloud_request_secret: ["name", "purpose", "scope"],
  cloud_open: ["session"],
  cloud_propose_plan: ["title", "summary", "project", "folders"],
};

// The token budget the native bridge itself adds to the heavy reads.
const BRIDGE_MEMBERS: Record<string, readonly string[]> = {
  cloud_session: ["_max_tokens"],
  cloud_overview: ["_max_tokens"],
  cloud_messages: ["_max_tokens"],
};

// Claude Code names the Orchestrator's tools after the server they come from.
export function orchestratorTool(tool: string): string | undefined {
  const name = tool.startsWith("mcp__cloud__") ? tool.slice("mcp__cloud__".length) : tool;
  return Object.prototype.hasOwnProperty.call(ORCHESTRATOR_MEMBERS, name) ? name : undefined;
}

// The members of a call that its tool does not take; [] for a tool the app
// does not know the schema of.
export function unknownMembers(tool: string, input: unknown): string[] {
  const name = orchestratorTool(tool);
  if (!name || !input || typeof input !== "object" || Array.isArray(input)) return [];
  const takes = new Set([...ORCHESTRATOR_MEMBERS[name]!, ...(BRIDGE_MEMBERS[name] ?? [])]);
  return Object.keys(input).filter((k) => !takes.has(k));
}

const LABELS: Record<string, string> = {
  session: "Session",
  conversation: "Conversation",
  name: "Name",
  cwd: "Project",
  project: "Project",
  prompt: "Prompt",
  text: "Message",
  role: "Role",
  folder: "Folder",
  host: "Host",
  task: "Task",
  number: "Task",
  accept: "Decision",
  priority: "Priority",
  title: "Title",
  new_name: "New name",
  command: "Command",
  description: "Description",
  file_path: "File",
  content: "Text to write",
  old_string: "Replace",
  new_string: "With",
  replace_all: "Every occurrence",
  url: "Address",
};

function labelOf(key: string): string {
  if (LABELS[key]) return LABELS[key]!;
  const words = key.replace(/_/g, " ").trim();
  return words ? words.charAt(0).toUpperCase() + words.slice(1) : "(no name)";
}

// A value as the card writes it: text as it is, anything else as its JSON,
// whole.
export function valueText(v: unknown): string {
  if (typeof v === "string") return v;
  if (v === undefined) return "";
  return JSON.stringify(v, null, 2) ?? String(v);
}

// The members each kind puts first; every other member follows in the
// input's order, so nothing of the input goes undrawn.
const FIRST: Record<string, readonly string[]> = {
  Bash: ["command", "description", "run_in_background", "timeout"],
  Write: ["file_path", "content"],
  Edit: ["file_path", "old_string", "new_string", "replace_all"],
  MultiEdit: ["file_path", "edits"],
  NotebookEdit: ["notebook_path", "cell_id", "edit_mode", "new_source"],
  WebFetch: ["url", "prompt"],
};

// The action's target first (the session or conversation it acts on, or
// the new session's name and place), then what it carries.
const ORCH_FIRST = ["session", "conversation", "name", "cwd", "project", "host", "folder", "role", "number", "task", "title", "accept", "priority", "prompt", "text"];

// Members that are the text of what runs or is sent: long ones fold and
// hold Allow until they are opened.
const BLOCK = new Set(["command", "prompt", "text", "old_string", "new_string", "new_source", "goal", "acceptance", "reason", "why", "body", "summary", "purpose"]);

export function toolRows(tool: string, input: unknown): Drawn {
  const obj = input && typeof input === "object" && !Array.isArray(input) ? (input as Record<string, unknown>) : undefined;
  const rows: Row[] = [];
  if (!obj) {
    // Not an object: the whole input is the one thing there is to show.
    if (input !== undefined && input !== null) rows.push({ key: "", label: "Input", value: valueText(input), block: true });
    return { rows, unknown: [], hidden: rows.some((r) => hasHidden(r.value, { lines: true })) };
  }
  const orch = orchestratorTool(tool);
  const unknown = unknownMembers(tool, obj);
  const first = orch ? ORCH_FIRST : FIRST[tool] ?? [];
  const keys = [...first.filter((k) => k in obj), ...Object.keys(obj).filter((k) => !first.includes(k))];
  for (const key of keys) {
    const v = obj[key];
    const isUnknown = unknown.includes(key);
    let value = valueText(v);
    if (orch === "cloud_task_decide" && key === "accept" && typeof v === "boolean") value = v ? "Accept" : "Decline";
    const text = typeof v === "string";
    const row: Row = { key, label: isUnknown ? `${key} (a member ${orch} does not take)` : labelOf(key), value };
    if (tool === "Write" && key === "content" && text) row.preview = true;
    else if ((text && (BLOCK.has(key) || value.includes("\n"))) || (!text && value.includes("\n"))) row.block = true;
    if (isUnknown) row.unknown = true;
    rows.push(row);
  }
  const hidden = rows.some((r) => hasHidden(r.value, { lines: !!(r.block || r.preview) }) || hasHidden(r.key));
  return { rows, unknown, hidden };
}

// The size line of a file's new text: "1,234 bytes in 56 lines".
export function sizeOf(text: string): string {
  const bytes = new TextEncoder().encode(text).length;
  const lines = text === "" ? 0 : text.split("\n").length;
  const g = (n: number) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  return `${g(bytes)} ${bytes === 1 ? "byte" : "bytes"} in ${g(lines)} ${lines === 1 ? "line" : "lines"}`;
}

// Whether the call can only be judged on its card: it holds hidden
// characters, a member its tool does not take, or a text too long to show
// whole at first. A one-line list (the inbox) offers no Allow for it.
export function needsItsCard(tool: string, input: unknown): boolean {
  const d = toolRows(tool, input);
  return d.hidden || d.unknown.length > 0 || d.rows.some((r) => r.block && !foldLines(r.value).whole);
}

// One line for a list that names the call (the inbox, a notification): the
// first members as the card orders them, the target first; each value's
// first line, and a note when anything is left for the card.
export function callLine(tool: string, input: unknown, shown = 2, width = 120): string {
  const { rows, unknown } = toolRows(tool, input);
  const parts = rows.slice(0, shown).map((r) => {
    const first = r.value.split("\n")[0]!;
    const cut = first.length > width || r.value.includes("\n");
    return `${r.label}: ${cut ? `${[...first].slice(0, width).join("")}…` : first}`;
  });
  if (rows.length > shown) parts.push(`${rows.length - shown} more on the card`);
  if (unknown.length) parts.push("members its tool does not take");
  return parts.join(" · ");
}
