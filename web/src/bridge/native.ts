// The page's way to the native side: `invoke` a command by name and `listen`
// to an event. Both go through `window.corvex`, which the shell injects into
// the app's top frame only. Tests swap in a recording bridge (setNative).
import type { CommandName, Commands } from "./commands";
import type { ArgsOf, ResultOf } from "./types";
import type { EventName, EventPayload } from "./events";

export interface NativeEvent<P = unknown> {
  event: string;
  payload: P;
}

export interface NativeBridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  // A handler may answer a Hold (below); whatever else it answers is not looked at.
  listen(event: string, handler: (e: NativeEvent) => void): () => void;
}

// What a listener answers to say the page takes no more yet: the native side
// sends nothing more (and holds its terminals back) until `until` settles. A
// field of its own, so an async handler's promise never holds anything.
export interface Hold {
  readonly until: Promise<void>;
}

declare global {
  interface Window {
    corvex?: NativeBridge;
  }
}

// A command that was refused: `message` is the native side's sentence, meant
// for the person as it is.
// `detail` is what the native side rejected with when that was more than a
// sentence (an object such as {kind, message}), for callers that branch on it.
export class CommandError extends Error {
  readonly command: string;
  readonly detail: unknown;
  constructor(command: string, sentence: string, detail?: unknown) {
    super(sentence);
    this.name = "CommandError";
    this.command = command;
    this.detail = detail;
  }
}

let current: NativeBridge | undefined;

export function setNative(bridge: NativeBridge | undefined): void {
  current = bridge;
}

export function native(): NativeBridge | undefined {
  return current ?? (typeof window !== "undefined" ? window.corvex : undefined);
}

const UNREACHABLE = "The native side is not reachable from this page.";

// The sentence of whatever a rejected promise carried.
// Some commands reject with an object that carries its sentence under
// "message" (or "error", "reason"); anything else is shown as its JSON, never
// as "[object Object]".
export function sentenceOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object") {
    const o = error as Record<string, unknown>;
    for (const key of ["message", "error", "reason"]) {
      const v = o[key];
      if (typeof v === "string" && v.trim()) return v;
    }
    try {
      return JSON.stringify(error);
    } catch {
      return "The command was refused without a sentence.";
    }
  }
  return String(error);
}

type Rest<K extends CommandName> = ArgsOf<Commands[K]> extends void ? [] : [args: ArgsOf<Commands[K]>];

// Calls one command; rejects with a CommandError carrying the command's sentence.
export function invoke<K extends CommandName>(name: K, ...args: Rest<K>): Promise<ResultOf<Commands[K]>> {
  const bridge = native();
  if (!bridge) return Promise.reject(new CommandError(name, UNREACHABLE));
  let sent: Promise<unknown>;
  try {
    sent = bridge.invoke(name, args.length ? args[0] : {});
  } catch (error) {
    return Promise.reject(new CommandError(name, sentenceOf(error)));
  }
  return sent.then(
    (value) => value as ResultOf<Commands[K]>,
    (error: unknown) => {
      throw new CommandError(name, sentenceOf(error), typeof error === "string" ? undefined : error);
    },
  );
}

// Hears one event; the returned function stops hearing it. Without a native
// side nothing is heard and stopping does nothing.
export function listen<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): () => void {
  const bridge = native();
  if (!bridge) return () => {};
  const heard = (payload: unknown) => handler(payload as EventPayload<E>);
  const mine = hearers.get(event) ?? hearers.set(event, new Set()).get(event)!;
  mine.add(heard);
  const off = bridge.listen(event, (e) => heard(e.payload));
  return () => {
    mine.delete(heard);
    off();
  };
}

const hearers = new Map<string, Set<(payload: unknown) => void>>();

// Hands a payload to the page's own listeners as if the native side had sent
// it again: a card the native side still waits on, after the page loaded anew.
export function echo<E extends EventName>(event: E, payload: EventPayload<E>): void {
  for (const heard of [...(hearers.get(event) ?? [])]) heard(payload);
}
