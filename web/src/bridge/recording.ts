// A stand-in for the native side in unit tests: it records every call,
// answers from a script of handlers, and lets the test emit events.
import type { NativeBridge, NativeEvent } from "./native";

export interface RecordedCall {
  name: string;
  args: unknown;
}

// A handler takes the arguments its command was called with; `never` lets a
// test write it with the command's own argument type.
type Handler = (args: never) => unknown;

export class RecordingBridge implements NativeBridge {
  readonly calls: RecordedCall[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(e: NativeEvent) => void>>();

  // `handler` answers `name`: its value resolves the call, a thrown string or
  // Error rejects it with that sentence. Unscripted commands answer null.
  on(name: string, handler: Handler | unknown): this {
    this.handlers.set(name, typeof handler === "function" ? (handler as Handler) : () => handler);
    return this;
  }

  // Rejects `name` with `sentence`, as the native side does.
  refuse(name: string, sentence: string): this {
    return this.on(name, () => {
      throw sentence;
    });
  }

  invoke(name: string, args?: unknown): Promise<unknown> {
    this.calls.push({ name, args });
    const handler = this.handlers.get(name);
    if (!handler) return Promise.resolve(null);
    try {
      return Promise.resolve(handler(args as never)).catch((e: unknown) => Promise.reject(e instanceof Error ? e.message : e));
    } catch (e) {
      return Promise.reject(e instanceof Error ? e.message : e);
    }
  }

  listen(event: string, handler: (e: NativeEvent) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const h of Array.from(this.listeners.get(event) ?? [])) h({ event, payload });
  }

  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(name: string): unknown[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }
}
