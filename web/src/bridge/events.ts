// Every event the native side emits, with its payload as far as the views
// read it. A view that reads more of a payload narrows its row here.

// A question asked by id: the native side waits for `queen_reply` with this id.
export interface Question {
  id: number;
  [member: string]: unknown;
}

export type Loose = Record<string, unknown>;

export interface Events {
  "agent-event": Loose;
  "pty-output": { id: string; data: Uint8Array };
  "pty-exit": { id: string; reason?: string };
  "corvex-event": Loose;
  "corvex-channel": Loose;
  "remote-setup": Loose;
  "acp-bridge": Loose;
  "acp-terminal": Loose;
  "landing-status": import("./commands/landing").LandingAnswer;
  "queen-registration": Loose;
  "queen-tool": Question;
  "queen-permit": Question;
  "overlap-check": Question;
  "secret-check": Question;
  "secret-request": Loose;
  "secret-request-closed": Loose;
  "secret-served": Loose;
  "secret-note": Loose;
  "cloud-task-retry": Loose;
  "cloud-signin-line": Loose;
  "code-quit-asked": number;
  "lsp-diagnostics": { cwd: string; host: string | null; path: string; diagnostics: import("./commands/lsp").LspDiagnostic[] };
  "menu-settings": null;
  "menu-help": "docs" | "keys" | "agents" | "mail";
  "menu-check-updates": null;
}

export type EventName = keyof Events;
export type EventPayload<E extends EventName> = Events[E];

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

export const EVENT_NAMES = Object.keys(names) as EventName[];

// The events that ask a question by id and wait for `queen_reply`.
export const QUESTION_EVENTS = ["queen-tool", "queen-permit", "overlap-check", "secret-check"] as const;
export type QuestionEvent = (typeof QUESTION_EVENTS)[number];
