// Who called a tool, as the native side identified them: the Orchestrator
// (a `queen` caller, its conversation in `ws_session`), a worker session
// (`caller`), the lead (`lead`), or an external client (none of the three).
import type { ToolQuestion } from "../bridge";

export type CallerKind = "queen" | "worker" | "lead" | "external";

export interface Caller {
  kind: CallerKind;
  agent: boolean; // false only for the Orchestrator itself
  session: string; // the calling session, "" for lead and external callers
  verified: boolean; // the native side named the caller's process
}

export function callerOf(q: ToolQuestion): Caller {
  const v = (q.verified && typeof q.verified === "object" ? q.verified : {}) as Record<string, unknown>;
  const verified = typeof v.session === "string" || typeof v.kind === "string";
  if (typeof q.ws_session === "string") return { kind: "queen", agent: q.agent === true, session: q.ws_session, verified };
  if (typeof q.caller === "string") return { kind: "worker", agent: true, session: q.caller, verified };
  if (q.lead === true) return { kind: "lead", agent: true, session: "", verified };
  return { kind: "external", agent: q.agent !== false, session: typeof v.session === "string" ? v.session : "", verified };
}

export function callerName(c: Caller, title: (id: string) => string | undefined): string {
  if (c.kind === "queen") return title(c.session) ?? "the Orchestrator";
  if (c.kind === "lead") return "the lead";
  if (c.kind === "worker") return title(c.session) ?? c.session;
  return "an outside client";
}
