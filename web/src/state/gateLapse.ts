// Approval cards of the Orchestrator's gate ("cloud-gate-<n>") wait 540 s
// natively, then the call is refused and nothing is done. An answer after
// that is told only "This question was already answered."; the person who
// allowed it must hear that it lapsed instead, unless the page answered the
// card itself before (in another view).
export const GATE_PREFIX = "cloud-gate-";
export const GATE_WAIT_MS = 540_000;
// The card reaches the page a moment after the native wait began.
const SLACK_MS = 5_000;
export const ALREADY = "This question was already answered.";
export const LAPSED = "This approval lapsed: nobody answered it within 9 minutes, so nothing was done.";

const seen = new Map<string, number>();
const answered = new Set<string>();
const keyOf = (session: string, requestId: string) => `${session}\n${requestId}`;

export function noteGateShown(session: string, requestId: string, at = Date.now()): void {
  if (requestId.startsWith(GATE_PREFIX) && !seen.has(keyOf(session, requestId))) seen.set(keyOf(session, requestId), at);
}

export function noteGateAnswered(session: string, requestId: string): void {
  if (requestId.startsWith(GATE_PREFIX)) answered.add(keyOf(session, requestId));
}

// The sentence the person hears for a refused answer.
export function answerRefusal(session: string, requestId: string, sentence: string, now = Date.now()): string {
  const key = keyOf(session, requestId);
  const at = seen.get(key);
  if (sentence !== ALREADY || at === undefined || answered.has(key)) return sentence;
  return now - at >= GATE_WAIT_MS - SLACK_MS ? LAPSED : sentence;
}

export function forgetGates(): void {
  seen.clear();
  answered.clear();
}
