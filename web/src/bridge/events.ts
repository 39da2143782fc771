// Every event the native side emits, with its payload as far as the views
// read it. The events and their payload types are declared in
// src/command/commands.decl, which makes the `Events` rows below; the records
// they name are here. The native tests hold each payload they see emitted to
// its type.

// A question asked by id: the native side waits for `queen_reply` with this id.
export interface Question {
  id: number;
}

// The caller of a tool as the native side named it from its process.
export interface VerifiedCaller {
  session: string;
  kind: string; // "queen", "worker", "lead" or "external"
  pid: number | null;
  pid_source: string;
}

// "queen-tool": a call of the Orchestrator's tools, from one of its
// conversations (`ws_session`), a worker session (`caller`), the lead
// (`lead`) or an outside client (none of the three).
export interface ToolQuestion extends Question {
  tool: string;
  args: unknown; // as the caller sent them
  agent: boolean; // false only for the Orchestrator itself
  verified: VerifiedCaller;
  ws_session?: string;
  caller?: string;
  lead?: true;
}

// "queen-permit": whether a conversation's call of a tool that may be
// approved beforehand runs without asking the person.
export interface PermitQuestion extends Question {
  tool: string;
  args: unknown;
  ws_session: string;
}

// "overlap-check": an agent's edit of files, each by its key and its path.
export interface OverlapQuestion extends Question {
  ws_session: string;
  agent_session_id: unknown; // the hook's session id, as the agent gave it
  tool: string;
  files: { file: string; path: string }[];
}

// "secret-check": the session that asks for a secret, its kind, and the
// sessions that hold secrets now.
export interface SecretQuestion extends Question {
  session: string;
  kind: string; // "queen", "worker", "external" or "lead"
  held: string[];
}

export type Loose = Record<string, unknown>;

// "remote-setup": one step of a host's setup job, as its runner tells it.
export interface RemoteSetupEvent {
  job: string;
  kind: "line" | "step" | "progress" | "firm" | "end";
  text: string;
  done: number;
  total: number;
}

// One answer to a permission request: `id` goes back as `optionId`.
export interface PermOption {
  id: string;
  label: string;
  kind: string; // "allow_once" | "allow_always" | "reject_once" | "reject_always"
}

export interface PlanEntry {
  content: string;
  status: string;
  priority?: string | null;
}

// An agent session's event, tagged by "type", as the model writes it (members
// outside the model are dropped on the way; a "withdrawn" notice names its
// card in the envelope's `raw`).
export type AgentEvent =
  | { type: "session_start"; agent_session_id: string | null }
  | { type: "turn_start"; prompt: string; replay?: boolean }
  | { type: "message"; text: string; thought: boolean }
  | { type: "tool_start"; id: string | null; name: string; title: string | null; input: unknown }
  | { type: "tool_end"; id: string | null; name: string; ok: boolean; output: string | null; app?: unknown; result?: unknown }
  | { type: "needs_permission"; request_id: string | null; tool: string; detail: string; input: unknown; options: PermOption[] }
  | { type: "question"; request_id: string | null; text: string; options: string[]; questions: unknown }
  | { type: "plan"; entries: PlanEntry[] }
  | { type: "mode"; id: string }
  | { type: "turn_end"; summary: string | null; stop_reason: string | null }
  | { type: "error"; message: string }
  | { type: "limit"; provider: string; message: string }
  | { type: "access"; provider: string; reason: string; message: string }
  | { type: "notice"; kind: string; message: string; request_id?: string }
  | { type: "status"; state: "working" | "waiting" | "done" | "error" | null; msg: string | null; progress: number | null }
  | { type: "exit"; reason: string | null };

// The payload of "agent-event".
export interface AgentEnvelope {
  ws_session: string;
  agent_session_id: string | null;
  agent: string;
  driver: string; // "acp" | "claude-stream" | "claude-pty" | "osc"
  event: AgentEvent;
  raw: unknown;
}

// Output of a terminal an ACP agent runs through the client.
export interface AcpTerminalOutput {
  ws_session: string;
  terminal_id: string;
  data: string;
  exited?: boolean;
  exit_code?: number | null;
  signal?: string | null;
  command?: string; // the command line, with the terminal's first event
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface Events {
  "agent-event": AgentEnvelope;
  "pty-output": { id: string; data: Uint8Array };
  "pty-exit": { id: string; reason?: string };
  "corvex-event": Loose;
  "corvex-channel": Loose;
  "remote-setup": RemoteSetupEvent;
  "acp-bridge": { agent: string; step: string };
  "acp-terminal": AcpTerminalOutput;
  "landing-status": import("./commands/landing").LandingAnswer;
  "queen-registration": Loose;
  "queen-tool": ToolQuestion;
  "queen-permit": PermitQuestion;
  "overlap-check": OverlapQuestion;
  "secret-check": SecretQuestion;
  "secret-request": Loose;
  "secret-request-closed": Loose;
  "secret-served": Loose;
  "secret-note": Loose;
  "cloud-task-retry": import("./commands/cloudCommands").RetryOutcome;
  "cloud-signin-line": string;
  "code-quit-asked": number;
  "lsp-diagnostics": { cwd: string; host: string | null; path: string; diagnostics: import("./commands/lsp").LspDiagnostic[] };
  "menu-settings": null;
  "menu-help": "docs" | "keys" | "agents" | "mail";
  "menu-check-updates": null;
}

const names: { [E in EventName]: 1 } = {
  "agent-event": 1,
  "pty-output": 1,
  "pty-exit": 1,
  "corvex-event": 1,
  "corvex-channel": 1,
  "remote-setup": 1,
  "acp-bridge": 1,
  "acp-terminal": 1,
  "landing-status": 1,
  "queen-registration": 1,
  "queen-tool": 1,
  "queen-permit": 1,
  "overlap-check": 1,
  "secret-check": 1,
  "secret-request": 1,
  "secret-request-closed": 1,
  "secret-served": 1,
  "secret-note": 1,
  "cloud-task-retry": 1,
  "cloud-signin-line": 1,
  "code-quit-asked": 1,
  "lsp-diagnostics": 1,
  "menu-settings": 1,
  "menu-help": 1,
  "menu-check-updates": 1,
};

// The events that ask a question by id and wait for `queen_reply`.
export const QUESTION_EVENTS = ["queen-tool", "queen-permit", "overlap-check", "secret-check"] as const;
// End of the rows made from src/command/commands.decl.

export type EventName = keyof Events;
export type EventPayload<E extends EventName> = Events[E];

export const EVENT_NAMES = Object.keys(names) as EventName[];
export type QuestionEvent = (typeof QUESTION_EVENTS)[number];
