// The guided sign-in: each JSON line the companion prints during
// `cloud connect` becomes one step the person reads, and the run's end
// becomes its last line. Only the members that matter to the person are
// read; a line of another shape is shown by its event name.
import type { ConnectEnd } from "../bridge/commands/cloud";

export interface SigninStep {
  event: string;
  text: string;
  url?: string; // a page the person opens to approve this computer
  code?: string; // a code the person compares or types on that page
  tone: "info" | "done" | "error";
}

function text(v: unknown): string | undefined {
  return typeof v === "string" && v.trim() ? v.trim() : undefined;
}

function https(v: unknown): string | undefined {
  const s = text(v);
  return s && /^https:\/\/[^\s@]+$/.test(s) ? s : undefined;
}

const EVENT_TEXT: Record<string, string> = {
  hello: "Corvex started the sign-in.",
  waiting: "Waiting for you to approve this computer in your browser.",
  open_url: "Open this page to approve this computer.",
  device_code: "Approve this computer on your team's page.",
  polling: "Waiting for your approval…",
  approved: "Approved. Finishing the sign-in…",
  connected: "Signed in. This computer is linked to your team.",
};

export function signinStep(line: unknown): SigninStep | null {
  let doc: unknown = line;
  if (typeof line === "string") {
    try {
      doc = JSON.parse(line);
    } catch {
      return null;
    }
  }
  if (!doc || typeof doc !== "object" || Array.isArray(doc)) return null;
  const d = doc as Record<string, unknown>;
  const event = text(d.event) ?? text(d.kind) ?? "step";
  const url = https(d.verification_uri_complete) ?? https(d.verification_uri) ?? https(d.verification_url) ?? https(d.url) ?? https(d.login_url);
  const code = text(d.user_code) ?? text(d.code_display) ?? (event !== "error" ? text(d.code) : undefined);
  const said = text(d.message) ?? text(d.text);
  if (event === "error") {
    const why = said ?? (d.error && typeof d.error === "object" ? text((d.error as Record<string, unknown>).message) : text(d.error));
    const c = text(d.code);
    return { event, tone: "error", text: why ?? (c ? `Corvex refused the sign-in (${c}).` : "Corvex refused the sign-in.") };
  }
  const step: SigninStep = { event, tone: event === "connected" ? "done" : "info", text: said ?? EVENT_TEXT[event] ?? `Corvex: ${event}` };
  if (url) step.url = url;
  if (code) step.code = code;
  return step;
}

const PROBLEM_TEXT: Record<string, string> = {
  cancelled: "The sign-in was cancelled.",
  not_installed: "Corvex is not installed on this computer, so the sign-in could not start.",
  deadline: "The sign-in took too long and was stopped. Start it again.",
  outdated: "This Corvex printed no sign-in steps: it may be too old. Update it, then try again.",
  no_answer: "Corvex did not answer. Try again in a moment.",
  app_only: "This computer's keys can only be bound from the app. Restart the app, then sign in again.",
  // This computer's signing keys are bound to the account within the sign-in; one that cannot be stops it.
  app_keys: "This computer's signing keys could not be bound to your team account, so the sign-in stopped. Try again; if it keeps failing, update Corvex.",
  chat_key: "This computer's team chat key could not be bound to your team account, so the sign-in stopped. Try again; if it keeps failing, update Corvex.",
  task_key: "This computer's task proposal key could not be bound to your team account, so the sign-in stopped. Try again; if it keeps failing, update Corvex.",
  optin_key: "This computer's task pickup key could not be bound to your team account, so the sign-in stopped. Try again; if it keeps failing, update Corvex.",
};

// The last line of an attempt, from how it ended.
export function signinEnd(end: ConnectEnd, sawConnected: boolean): SigninStep {
  if (end.problem) return { event: "end", tone: "error", text: PROBLEM_TEXT[end.problem] ?? end.problem };
  if (end.status === 0 && sawConnected) return { event: "end", tone: "done", text: "You are signed in." };
  if (end.status === 0) return { event: "end", tone: "done", text: "Corvex finished the sign-in." };
  const err = end.stderr.split("\n").map((l) => l.trim()).find(Boolean);
  return { event: "end", tone: "error", text: err ?? `Corvex ended the sign-in with status ${end.status ?? "unknown"}.` };
}
