// Forking a conversation just before one of the person's prompts. The
// checkpoints own how (the confirmation, the commands, the new session);
// any view with a message to fork at asks through here, so a fork reads the
// same wherever it starts.
import type { Transcript } from "../bridge/commands/surface";
import type { Session } from "./sessions";

// One of the person's prompts with the time stamp its transcript gave it.
export interface StampedPrompt {
  ts: string;
  text: string;
}

// The person's prompts of a transcript, with their stamps.
export function promptsOf(t: Transcript): StampedPrompt[] {
  return t.items.filter((it) => it.kind === "user" && typeof it.ts === "string" && it.ts !== "").map((it) => ({ ts: it.ts, text: it.text }));
}

// The prompts a driven session's chat keeps current after each turn, as the
// chat view registers them (none until it does).
let live: ((sessionId: string) => StampedPrompt[]) | null = null;
export function setLivePrompts(f: ((sessionId: string) => StampedPrompt[]) | null): void {
  live = f;
}
export function livePrompts(sessionId: string): StampedPrompt[] {
  return live ? live(sessionId) : [];
}

// Whether a session's conversation can be forked, or else why not.
export function forkable(s: Session | undefined): { ok: true; cwd: string; sid: string } | { ok: false; why: string } {
  if (!s) return { ok: false, why: "This session is no longer open." };
  if (s.agent !== "claude") return { ok: false, why: "Only a Claude Code conversation can be forked." };
  if (s.host) return { ok: false, why: `Forking a conversation works for sessions on this computer; this one works on ${s.host}.` };
  if (typeof s.agentSessionId !== "string" || !s.agentSessionId) return { ok: false, why: "This session has no conversation to fork yet." };
  return { ok: true, cwd: s.cwd, sid: s.agentSessionId };
}

let forker: ((sessionId: string, prompt: StampedPrompt) => Promise<void>) | null = null;

export function setForker(f: ((sessionId: string, prompt: StampedPrompt) => Promise<void>) | null): void {
  forker = f;
}

// Asks the person, forks and opens the new session; settles once that is
// done or declined (the outcome is told by the one registered).
export function forkBefore(sessionId: string, prompt: StampedPrompt): Promise<void> {
  return forker ? forker(sessionId, prompt) : Promise.resolve();
}

export function forkOffered(): boolean {
  return forker !== null;
}
