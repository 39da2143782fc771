import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { TermFeed } from "./feed";
import { Backlog, GATHER_BLOCK, GATHER_LIMIT, GATHER_MS, Gatherer, RUN_LIMIT, type ShadowMessage, type ShadowReply, TYPING_MS } from "./shadowClient";

const bytes = (n: number, fill: number) => new Uint8Array(n).fill(fill);

describe("Gatherer", () => {
  let posted: { message: ShadowMessage; transfer: Transferable[] }[];
  let gatherer: Gatherer;
  beforeEach(() => {
    vi.useFakeTimers();
    posted = [];
    gatherer = new Gatherer((message, transfer) => posted.push({ message, transfer }));
  });
  afterEach(() => vi.useRealTimers());

  // What the worker is told: each run's terminal, position and bytes.
  const runs = (i = 0) => {
    const m = posted[i]!.message;
    if (m.type !== "bytes") throw new Error(`a ${m.type} message`);
    return m.runs.map((r) => ({ id: r.id, at: r.at, bytes: [...r.bytes] }));
  };

  test.each([
    {
      name: "a terminal's contiguous chunks make one run, each terminal its own",
      chunks: [["a", 0, [1, 2]], ["b", 10, [7]], ["a", 2, [3]]] as const,
      want: [{ id: "a", at: 0, bytes: [1, 2, 3] }, { id: "b", at: 10, bytes: [7] }],
    },
    {
      name: "a gap in a terminal's stream starts a run after the one before it",
      chunks: [["a", 0, [1, 2]], ["a", 5, [3]]] as const,
      want: [{ id: "a", at: 0, bytes: [1, 2] }, { id: "a", at: 5, bytes: [3] }],
    },
  ])("$name", ({ chunks, want }) => {
    for (const [id, at, b] of chunks) gatherer.add(id, new Uint8Array(b), at);
    expect(posted).toHaveLength(0);
    vi.advanceTimersByTime(GATHER_MS);
    expect(posted).toHaveLength(1);
    expect(runs()).toEqual(want);
    // Every buffer goes over, none twice.
    const buffers = posted[0]!.transfer;
    expect(new Set(buffers).size).toBe(want.length);
    vi.advanceTimersByTime(GATHER_MS * 4);
    expect(posted).toHaveLength(1);
  });

  test("a chunk that does not fit its run's buffer starts the next run, in order", () => {
    gatherer.add("a", bytes(GATHER_BLOCK - 1, 1), 0);
    gatherer.add("a", bytes(2, 2), GATHER_BLOCK - 1);
    gatherer.add("a", bytes(GATHER_BLOCK * 3, 3), GATHER_BLOCK + 1);
    gatherer.flush();
    const got = runs().map((r) => ({ at: r.at, size: r.bytes.length, first: r.bytes[0], last: r.bytes.at(-1) }));
    expect(got).toEqual([
      { at: 0, size: GATHER_BLOCK - 1, first: 1, last: 1 },
      { at: GATHER_BLOCK - 1, size: 2, first: 2, last: 2 },
      { at: GATHER_BLOCK + 1, size: GATHER_BLOCK * 3, first: 3, last: 3 },
    ]);
  });

  test("a chunk larger than a run goes in runs of at most RUN_LIMIT, in order and without a gap", () => {
    const all = new Uint8Array(RUN_LIMIT * 2 + 5).map((_, i) => i & 255);
    gatherer.add("a", all, 100);
    gatherer.flush();
    const got = runs();
    expect(got.map((r) => [r.at, r.bytes.length])).toEqual([
      [100, RUN_LIMIT],
      [100 + RUN_LIMIT, RUN_LIMIT],
      [100 + 2 * RUN_LIMIT, 5],
    ]);
    expect(got.flatMap((r) => r.bytes)).toEqual([...all]);
  });

  test("past the limit what waits goes at once, without waiting for the timer", () => {
    const chunk = GATHER_LIMIT / 4;
    for (let i = 0; i < 3; i++) gatherer.add("a", bytes(chunk, i), i * chunk);
    expect(posted).toHaveLength(0);
    gatherer.add("b", bytes(chunk, 9), 0);
    expect(posted).toHaveLength(1);
    expect(runs().map((r) => [r.id, r.at, r.bytes.length])).toEqual([
      ["a", 0, chunk],
      ["a", chunk, chunk],
      ["a", 2 * chunk, chunk],
      ["b", 0, chunk],
    ]);
    // Nothing left to post when the timer would have gone.
    vi.advanceTimersByTime(GATHER_MS);
    expect(posted).toHaveLength(1);
  });

  test("a flush posts what waits once, and nothing when nothing waits", () => {
    gatherer.flush();
    expect(posted).toHaveLength(0);
    gatherer.add("a", bytes(3, 1), 0);
    gatherer.flush();
    gatherer.flush();
    expect(posted).toHaveLength(1);
    gatherer.add("a", bytes(1, 2), 3);
    gatherer.clear();
    vi.advanceTimersByTime(GATHER_MS);
    expect(posted).toHaveLength(1);
  });
});

describe("Backlog", () => {
  // Whether the promise has settled once the microtasks so far have run.
  const settled = async (p: Promise<void> | undefined) => {
    let done = false;
    void p?.then(() => (done = true));
    await Promise.resolve();
    await Promise.resolve();
    return done;
  };

  test("below its mark it asks for no wait; past it, one wait until the worker is down to the lower mark", async () => {
    const b = new Backlog(100, 40);
    b.sent(99);
    expect(b.room()).toBeUndefined();
    b.sent(1);
    const wait = b.room();
    expect(wait).toBeInstanceOf(Promise);
    // Every batch meanwhile waits on the same room.
    expect(b.room()).toBe(wait);
    b.back(50);
    expect(await settled(wait)).toBe(false);
    // Still held though now under the upper mark: no more until the lower one.
    expect(b.room()).toBe(wait);
    b.back(10);
    expect(await settled(wait)).toBe(true);
    expect(b.room()).toBeUndefined();
    expect(b.size).toBe(40);
  });

  test("a key lets a hold under the typing mark go at once, and holds only past that mark for a while", async () => {
    let t = 0;
    const b = new Backlog(100, 40, 400, () => t);
    b.sent(150);
    const wait = b.room();
    expect(wait).toBeInstanceOf(Promise);
    b.typed();
    expect(await settled(wait)).toBe(true);
    b.sent(200);
    expect(b.room()).toBeUndefined();
    // The typing mark, not the usual one, while keys come.
    b.sent(50);
    const past = b.room();
    expect(past).toBeInstanceOf(Promise);
    // Past it a key does not let go; half of it does while keys still come.
    b.typed();
    expect(await settled(past)).toBe(false);
    b.back(199);
    expect(await settled(past)).toBe(false);
    b.back(1);
    expect(await settled(past)).toBe(true);
    // Once nobody typed for a second the usual marks hold again.
    t += TYPING_MS;
    expect(b.room()).toBeInstanceOf(Promise);
  });

  test("without keys a hold goes only at the lower mark", async () => {
    let t = 0;
    const b = new Backlog(100, 40, 400, () => t);
    b.typed();
    t += TYPING_MS;
    b.sent(100);
    const wait = b.room();
    b.back(59);
    expect(await settled(wait)).toBe(false);
    b.back(1);
    expect(await settled(wait)).toBe(true);
  });

  test("a worker that is gone holds nothing: what waits goes on", async () => {
    const b = new Backlog(10, 5);
    b.sent(20);
    const wait = b.room();
    b.clear();
    expect(await settled(wait)).toBe(true);
    expect(b.size).toBe(0);
    expect(b.room()).toBeUndefined();
  });
});

describe("WorkerShadow", () => {
  // A stand-in for the worker: what it was posted, in order.
  let made = 0;
  let posted: ShadowMessage[] = [];
  let last: FakeWorker | null = null;
  class FakeWorker {
    onmessage: ((e: { data: ShadowReply }) => void) | null = null;
    onerror: unknown = null;
    constructor() {
      made++;
      last = this;
    }
    postMessage(m: ShadowMessage) {
      // What the page hands over is read as it went (the buffers go with it).
      posted.push(m.type === "bytes" ? { ...m, runs: m.runs.map((r) => ({ ...r, bytes: r.bytes.slice() })) } : m);
    }
    terminate() {}
  }
  beforeEach(() => {
    vi.resetModules();
    vi.stubGlobal("Worker", FakeWorker);
    made = 0;
    posted = [];
  });
  afterEach(() => vi.unstubAllGlobals());

  const bytesPosted = () =>
    posted.flatMap((m) => (m.type === "bytes" ? m.runs.map((r) => ({ at: r.at, bytes: [...r.bytes] })) : []));

  test("a few dropped bytes start no worker; a snapshot starts it with the size, then the bytes in order, then the question", async () => {
    const { WorkerShadow } = await import("./shadowClient");
    const s = new WorkerShadow("t");
    s.resized(150, 42, 0);
    s.dropped(new Uint8Array([1, 2]), 0);
    s.dropped(new Uint8Array([3]), 2);
    expect(made).toBe(0);
    void s.snapshot(new Uint8Array([9]), 3);
    expect(made).toBe(1);
    expect(posted.map((m) => m.type)).toEqual(["resize", "bytes", "snapshot"]);
    expect(bytesPosted()).toEqual([{ at: 0, bytes: [1, 2, 3] }]);
  });

  test("past the limit the worker starts and has every byte, the kept ones first", async () => {
    const { WorkerShadow, PENDING_LIMIT } = await import("./shadowClient");
    const s = new WorkerShadow("t");
    s.dropped(new Uint8Array(PENDING_LIMIT - 1).fill(1), 0);
    expect(made).toBe(0);
    s.dropped(new Uint8Array([2, 2]), PENDING_LIMIT - 1);
    expect(made).toBe(1);
    void s.snapshot(new Uint8Array(0), PENDING_LIMIT + 1);
    const got = bytesPosted().flatMap((r) => r.bytes);
    expect(got.length).toBe(PENDING_LIMIT + 1);
    expect(got.slice(-3)).toEqual([1, 2, 2]);
    expect(bytesPosted()[0]!.at).toBe(0);
  });

  test("the dropped bytes it still holds are read from any position in them; handed on, none are", async () => {
    const { WorkerShadow } = await import("./shadowClient");
    const s = new WorkerShadow("t");
    s.dropped(new Uint8Array([1, 2, 3]), 0);
    s.dropped(new Uint8Array([4, 5]), 3);
    const cases: [number, number, number[]][] = [
      [0, 8, [1, 2, 3]],
      [1, 1, [2]],
      [2, 8, [3]],
      [3, 8, [4, 5]],
      [4, 8, [5]],
      [5, 8, []],
    ];
    for (const [at, max, want] of cases) expect([...s.kept(at, max)], `at ${at}`).toEqual(want);
    void s.snapshot(new Uint8Array(0), 5);
    expect([...s.kept(0, 8)]).toEqual([]);
  });

  // A shown terminal's xterm that parses only when told to, fed through the
  // real feed and shadow: a burst of lines outruns it and its log lets the
  // first of them go before it had them.
  async function burst(lines: number, before?: (feed: TermFeed, sink: LateSink) => void) {
    const { WorkerShadow } = await import("./shadowClient");
    const { TermFeed } = await import("./feed");
    const feed = new TermFeed(1 << 30, { spent: () => false, frame: (run) => run() }, new WorkerShadow("t"));
    const sink = new LateSink();
    before?.(feed, sink);
    const pushed: Uint8Array[] = [];
    for (let i = 0; i < lines; i += 100) {
      let text = "";
      for (let k = i; k < Math.min(lines, i + 100); k++) text += `line ${k}\r\n`;
      pushed.push(new TextEncoder().encode(text));
      feed.push(pushed[pushed.length - 1]!);
    }
    return { feed, sink, pushed };
  }

  class LateSink {
    got: Uint8Array[] = [];
    private acks: (() => void)[] = [];
    write(data: Uint8Array, parsed?: () => void) {
      this.got.push(data.slice());
      if (parsed) this.acks.push(parsed);
    }
    parseAll() {
      while (this.acks.length) this.acks.shift()!();
    }
    text() {
      return this.got.map((c) => new TextDecoder().decode(c)).join("");
    }
  }
  const all = (chunks: Uint8Array[]) => chunks.map((c) => new TextDecoder().decode(c)).join("");

  test.each([
    ["shown, it fell behind", (feed: TermFeed, sink: LateSink) => (feed.attach(sink), feed.show(true))],
    ["it was made while the lines came and shown after them", null],
  ] as const)("%s: the xterm has every line of a burst past its log, in order, and no worker starts", async (_, before) => {
    const { LOG_LINES } = await import("./feed");
    const { feed, sink, pushed } = await burst(LOG_LINES + 4000, before ?? undefined);
    if (!before) {
      feed.attach(sink);
      feed.show(true);
    }
    expect(feed.log.start).toBeGreaterThan(0);
    sink.parseAll();
    expect(sink.text()).toBe(all(pushed));
    expect(feed.skipped).toBe(0);
    expect(feed.exact).toBe(true);
    expect(made).toBe(0);
  });

  test("a hidden xterm that missed lines its log let go of goes on with them when shown again, not drawn afresh", async () => {
    const { LOG_LINES } = await import("./feed");
    let feed!: TermFeed;
    const { sink, pushed } = await burst(LOG_LINES + 4000, (f, s) => {
      feed = f;
      f.attach(s);
      f.show(true);
      f.push(new TextEncoder().encode("first\r\n"));
      s.parseAll();
      f.show(false);
    });
    expect(feed.show(true)).toBe(true);
    sink.parseAll();
    expect(sink.text()).toBe("first\r\n" + all(pushed));
    expect(made).toBe(0);
  });

  test("past what the shadow holds the worker starts, and the xterm that fell behind goes on from the log's start", async () => {
    const { PENDING_LIMIT } = await import("./shadowClient");
    const { feed, sink, pushed } = await burst(PENDING_LIMIT / 8 + 6000, (f, s) => (f.attach(s), f.show(true)));
    sink.parseAll();
    expect(made).toBe(1);
    expect(feed.skipped).toBeGreaterThan(0);
    // It draws the log's lines from where it went on, and asked for the state of those it skipped.
    expect(all(pushed).endsWith(sink.text().slice(sink.text().lastIndexOf("\x18") + 3))).toBe(true);
    expect(posted.some((m) => m.type === "snapshot")).toBe(true);
  });

  test("the page holds by the bytes the worker has yet to parse, and lets go as it gives them back", async () => {
    const { WorkerShadow, shadowRoom, HOLD_ABOVE, HOLD_BELOW } = await import("./shadowClient");
    const s = new WorkerShadow("t");
    // Three quarters of the mark and a byte: in a buffer sized to a power
    // of two it counted as the whole mark.
    const first = (HOLD_ABOVE * 3) / 4 + 1;
    s.dropped(new Uint8Array(first), 0);
    expect(made).toBe(1);
    expect(shadowRoom()).toBeUndefined();
    s.dropped(new Uint8Array(HOLD_ABOVE / 4 + 1), first);
    const hold = shadowRoom();
    expect(hold?.until).toBeInstanceOf(Promise);
    let open = false;
    void hold!.until.then(() => (open = true));
    const back = (parsed: number) => last!.onmessage!({ data: { req: 0, state: null, spent: [], parsed } });
    back(HOLD_ABOVE + 2 - HOLD_BELOW - 1);
    await Promise.resolve();
    expect(open).toBe(false);
    back(1);
    await Promise.resolve();
    expect(open).toBe(true);
    expect(shadowRoom()).toBeUndefined();
  });

  test("a terminal closed before the worker was needed leaves nothing for it", async () => {
    const { WorkerShadow } = await import("./shadowClient");
    const a = new WorkerShadow("a");
    a.dropped(new Uint8Array([1]), 0);
    a.close();
    const b = new WorkerShadow("b");
    void b.snapshot(new Uint8Array(0), 0);
    expect(bytesPosted()).toEqual([]);
  });
});
