import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Asker, NO_ANSWER } from "./ask";
import { setNative } from "./native";
import { RecordingBridge } from "./recording";
import { toast, toasts } from "../state/toasts";

let bridge: RecordingBridge;
let asker: Asker;
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
  asker = new Asker();
});
afterEach(() => {
  asker.stop();
  setNative(undefined);
  vi.useRealTimers();
});

describe("questions asked by id", () => {
  it("a kind nobody answers is told at once, and listed", async () => {
    const unanswered: unknown[] = [];
    asker.start((u) => unanswered.push(u));
    bridge.emit("overlap-check", { id: 7, path: "a.txt" });
    await flush();
    expect(bridge.callsOf("queen_reply")).toEqual([{ id: 7, error: NO_ANSWER }]);
    expect(unanswered).toEqual([{ kind: "overlap-check", question: { id: 7, path: "a.txt" } }]);
  });

  it("holds questions asked before the views are ready, then answers each once by its view", async () => {
    const unanswered: unknown[] = [];
    asker.holdUntilReady();
    asker.start((u) => unanswered.push(u));
    bridge.emit("queen-permit", { id: 4 });
    bridge.emit("queen-permit", { id: 4 });
    bridge.emit("overlap-check", { id: 5, path: "a.txt" });
    await flush();
    expect(bridge.callsOf("queen_reply")).toEqual([]);
    asker.register("queen-permit", { limitMs: 4000, answer: async () => ({ result: { allow: true } }) });
    asker.ready();
    await flush();
    // The permit went to its view; the kind no view registered is refused as before.
    expect(bridge.callsOf("queen_reply")).toEqual([{ id: 5, error: NO_ANSWER }, { id: 4, result: { allow: true } }]);
    expect(unanswered).toEqual([{ kind: "overlap-check", question: { id: 5, path: "a.txt" } }]);
    // Later questions are not held.
    bridge.emit("queen-permit", { id: 6 });
    await flush();
    expect(bridge.callsOf("queen_reply")).toContainEqual({ id: 6, result: { allow: true } });
  });

  it("an answer the native side refuses is told to the person", async () => {
    bridge.refuse("queen_reply", "The question is gone.");
    // As the page's start wires it: the sentence becomes an error toast.
    asker.start(undefined, (sentence) => toast.error(sentence));
    asker.register("queen-permit", { limitMs: 4000, answer: async () => ({ result: { allow: true } }) });
    bridge.emit("queen-permit", { id: 9 });
    await vi.waitFor(() => expect(toasts.items.some((t) => t.kind === "error" && t.text.endsWith("The question is gone."))).toBe(true));
  });

  it("answers once, however often the question or the answer comes", async () => {
    asker.start();
    let release!: (v: { result: unknown }) => void;
    asker.register("queen-permit", { limitMs: 4000, answer: () => new Promise((r) => (release = r)) });
    bridge.emit("queen-permit", { id: 3 });
    bridge.emit("queen-permit", { id: 3 });
    await flush();
    release({ result: { allow: true } });
    await flush();
    expect(await asker.reply(3, { result: { allow: false } })).toBe(false);
    expect(bridge.callsOf("queen_reply")).toEqual([{ id: 3, result: { allow: true } }]);
  });

  it("drops an answer that comes after the limit, and says the limit passed", async () => {
    vi.useFakeTimers();
    asker.start();
    let seen: AbortSignal | undefined;
    let release!: (v: { result: unknown }) => void;
    asker.register("queen-permit", {
      limitMs: 4000,
      answer: (_q, expired) => {
        seen = expired;
        return new Promise((r) => (release = r));
      },
    });
    bridge.emit("queen-permit", { id: 9 });
    await vi.advanceTimersByTimeAsync(4001);
    expect(seen?.aborted).toBe(true);
    release({ result: { allow: true } });
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf("queen_reply")).toEqual([]);
  });

  it("a handler that throws answers with its sentence", async () => {
    asker.start();
    asker.register("secret-check", {
      limitMs: 15000,
      answer: () => {
        throw new Error("The project is not known.");
      },
    });
    bridge.emit("secret-check", { id: 4 });
    await flush();
    expect(bridge.callsOf("queen_reply")).toEqual([{ id: 4, error: "The project is not known." }]);
  });

  it("ignores payloads without a whole-number id", async () => {
    asker.start();
    bridge.emit("queen-tool", { id: "x" });
    bridge.emit("queen-tool", null);
    bridge.emit("queen-tool", { id: 1.5 });
    await flush();
    expect(bridge.calls).toEqual([]);
  });
});
