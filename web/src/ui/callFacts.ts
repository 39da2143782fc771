// What an Orchestrator's call comes to (the session a name stands for, the
// task a number stands for), for a card outside the Orchestrator's view:
// Claude Code's own card of an Orchestrator tool. The Orchestrator provides
// both answers once it runs; without it a card knows nothing more than the
// call says, and no yes is noted.
import type { Row } from "../state/callRows";

export interface CallFacts {
  rows: Row[];
  complete: boolean;
  // What the call comes to, as the card showed it (a start's place).
  shown?: string;
}

type Find = (tool: string, input: unknown) => Promise<CallFacts>;
type Note = (session: string, tool: string, input: unknown, shown?: string) => () => void;
// The answer to one of the Orchestrator's approval cards: undefined once it
// reached the card, else the sentence to show.
type AnswerGate = (session: string, requestId: string, optionId: "allow" | "deny", seen: { shown?: string; whole: boolean }) => Promise<string | undefined>;

let find: Find | undefined;
let note: Note | undefined;
let gate: AnswerGate | undefined;

export function provideCallFacts(f: Find, n: Note, g?: AnswerGate): () => void {
  find = f;
  note = n;
  gate = g;
  return () => {
    if (find === f) find = undefined;
    if (note === n) note = undefined;
    if (gate === g) gate = undefined;
  };
}

// The Orchestrator's one answer to its approval card, which every surface
// that draws the card gives its answer through; undefined without the
// Orchestrator (the card is then answered as any other).
export function gateAnswer(): AnswerGate | undefined {
  return gate;
}

export function callFacts(tool: string, input: unknown): Promise<CallFacts> {
  return find ? find(tool, input).catch(() => ({ rows: [], complete: false })) : Promise.resolve({ rows: [], complete: false });
}

// The person allowed this very call on a card that said all it comes to;
// the answer returned takes the yes back.
export function allowedOnCard(session: string, tool: string, input: unknown, shown?: string): () => void {
  return note ? note(session, tool, input, shown) : () => {};
}
