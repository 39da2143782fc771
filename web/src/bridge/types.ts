// The shape every command row has: what it takes and what it answers.
export interface Cmd<A, R> {
  args: A;
  result: R;
}

// A command the native side reads no arguments of.
export type NoArgs = void;

// Arguments not narrowed yet: a JSON object with camelCase members.
export type Args = Record<string, unknown>;

export type ArgsOf<C> = C extends Cmd<infer A, unknown> ? A : never;
export type ResultOf<C> = C extends Cmd<unknown, infer R> ? R : never;

// The names of a command map, checked by the compiler to be exactly its keys:
// a row missing here or a name not in the map fails the type check.
export function commandNames<T>(rows: { [K in keyof T]: 1 }): (keyof T & string)[] {
  return Object.keys(rows) as (keyof T & string)[];
}

// A document the companion wrote: the native side checks its kind and passes
// the rest on as the companion said it, so it stays open.
export interface CompanionDoc {
  kind: string;
  [member: string]: unknown;
}

// A companion read that may not be offered: its document, or why not.
export type Offered<D = CompanionDoc> = { available: true; doc: D } | { available: false; why: string; code?: "not_offered" };
