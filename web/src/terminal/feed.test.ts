import { describe, expect, test } from "vitest";
import { Terminal } from "@xterm/xterm";
import { afterEach, vi } from "vitest";
import { ByteLog, FLIGHT, FRAME_FALLBACK_MS, FRAME_MS, LivePool, PIECE, PageFrames, SLICE_MS, TermFeed, lineFeeds, type Pacer, type Sink } from "./feed";

const enc = (s: string) => new TextEncoder().encode(s);
const bytes = (...b: number[]) => new Uint8Array(b);

class RecordingSink implements Sink {
  chunks: Uint8Array[] = [];
  write(data: Uint8Array) {
    this.chunks.push(data.slice());
  }
  text() {
    return new TextDecoder().decode(concat(this.chunks));
  }
}

function concat(chunks: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// A real xterm without a page: what it shows is what it parsed.
function xterm() {
  const term = new Terminal({ cols: 40, rows: 6, allowProposedApi: true });
  let pending = Promise.resolve();
  const sink: Sink = {
    write(data) {
      const copy = data.slice();
      pending = pending.then(() => new Promise<void>((r) => term.write(copy, r)));
    },
  };
  const line = async (y: number) => {
    await pending;
    return term.buffer.active.getLine(y)?.translateToString(true) ?? "";
  };
  return { term, sink, line };
}

describe("a terminal's bytes reach its xterm exactly", () => {
  test.each([
    ["shown the whole time", false],
    ["hidden while the bytes came", true],
  ])("a UTF-8 sequence split across two events, %s", async (_name, hidden) => {
    const feed = new TermFeed(undefined, new Frames());
    const x = xterm();
    feed.attach(x.sink);
    feed.show(!hidden);
    // "é" is C3 A9; "€" is E2 82 AC, cut after its first byte and again.
    feed.push(bytes(0x61, 0xc3));
    feed.push(bytes(0xa9, 0x20, 0xe2));
    feed.push(bytes(0x82));
    feed.push(bytes(0xac, 0x62));
    if (hidden) {
      expect(await x.line(0)).toBe("");
      expect(feed.show(true)).toBe(true);
    }
    expect(await x.line(0)).toBe("aé €b");
  });

  test("a hidden terminal is not written; shown again, it gets the missed bytes once, in order", () => {
    const feed = new TermFeed(undefined, new Frames());
    const sink = new RecordingSink();
    feed.attach(sink);
    feed.show(true);
    feed.push(enc("one "));
    feed.show(false);
    feed.push(enc("two "));
    feed.push(enc("three "));
    expect(sink.text()).toBe("one ");
    expect(feed.behind).toBe(10);
    feed.show(true);
    feed.show(false);
    feed.show(true);
    feed.push(enc("four"));
    expect(sink.text()).toBe("one two three four");
  });

  test("a parked terminal's fresh xterm replays the log", async () => {
    const feed = new TermFeed(undefined, new Frames());
    feed.show(true);
    feed.push(enc("before\r\n"));
    feed.attach(new RecordingSink());
    feed.detach();
    feed.push(enc("while parked"));
    const x = xterm();
    feed.attach(x.sink);
    expect(await x.line(0)).toBe("before");
    expect(await x.line(1)).toBe("while parked");
  });

  test("when the missed bytes were dropped from the log, showing says so", () => {
    const feed = new TermFeed(16, new Frames());
    const sink = new RecordingSink();
    feed.attach(sink);
    feed.show(true);
    feed.push(enc("start"));
    feed.show(false);
    for (let i = 0; i < 5; i++) feed.push(enc(`chunk-${i}|`));
    expect(feed.show(true)).toBe(false);
    expect(sink.text()).toBe("start");
  });
});

// A sink that takes bytes in only when told to, as a busy xterm does; each
// piece it parses moves the clock on by `msEach`.
class SlowSink implements Sink {
  got: Uint8Array[] = [];
  private acks: (() => void)[] = [];
  constructor(
    private readonly clock?: Frames,
    private readonly msEach = 0,
  ) {}
  write(data: Uint8Array, parsed?: () => void) {
    this.got.push(data.slice());
    if (parsed) this.acks.push(parsed);
  }
  get bytes() {
    return this.got.reduce((n, c) => n + c.length, 0);
  }
  get unparsed() {
    return this.acks.length;
  }
  parseAll() {
    while (this.acks.length) {
      if (this.clock) this.clock.t += this.msEach;
      this.acks.shift()!();
    }
  }
}

// The clock and frames, moved on by the test, with the page's rule: a share
// of SLICE_MS parse time from each frame (or a frame's time after it).
class Frames implements Pacer {
  t = 1000;
  private sliceStart = -Infinity;
  private waiting: (() => void)[] = [];
  spent() {
    if (this.t - this.sliceStart >= FRAME_MS) this.sliceStart = this.t;
    return this.t - this.sliceStart >= SLICE_MS;
  }
  frame(run: () => void) {
    this.waiting.push(run);
  }
  get asked() {
    return this.waiting.length;
  }
  // The next frame comes `ms` on.
  next(ms = 16) {
    this.t += ms;
    this.sliceStart = this.t;
    const runs = this.waiting;
    this.waiting = [];
    for (const run of runs) run();
  }
}

describe("a flood into a shown terminal", () => {
  const MiB = 1024 * 1024;
  const chunk = (i: number) => new Uint8Array(256 * 1024).fill(0x30 + (i % 10));

  // Where two byte streams first differ; -1 when they are the same.
  const firstDifference = (a: Uint8Array, b: Uint8Array) => {
    if (a.length !== b.length) return Math.min(a.length, b.length);
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return i;
    return -1;
  };

  test("the xterm holds at most FLIGHT unparsed; as it parses, it gets the rest in order", () => {
    const frames = new Frames();
    const feed = new TermFeed(16 * MiB, frames);
    const sink = new SlowSink();
    feed.attach(sink);
    feed.show(true);
    const pushed = Array.from({ length: 32 }, (_, i) => chunk(i)); // 8 MiB
    for (const c of pushed) feed.push(c);
    expect(sink.bytes).toBe(FLIGHT);
    sink.parseAll();
    expect(firstDifference(concat(sink.got), concat(pushed))).toBe(-1);
    expect(feed.behind).toBe(0);
  });

  test("a flood's last batch cut by the log goes on at a line's start, on a line of its own, and ends with what came after it", () => {
    const feed = new TermFeed(64, new Frames());
    const sink = new SlowSink();
    feed.attach(sink);
    feed.show(true);
    feed.push(enc("x".repeat(FLIGHT))); // all the xterm holds unparsed
    let lines = "";
    for (let i = 10; i < 99; i++) lines += `line ${i}\n`;
    feed.push(enc(lines));
    feed.push(enc("END\n"));
    sink.parseAll();
    const after = concat(sink.got).subarray(FLIGHT);
    expect(Array.from(after.subarray(0, 3))).toEqual([0x18, 0x0d, 0x0a]);
    const text = new TextDecoder().decode(after.subarray(3));
    expect(text).toMatch(/^(line \d\d\n)+END\n$/);
    expect(text.endsWith("line 98\nEND\n")).toBe(true);
  });

  test("when the log no longer reaches back to what the xterm had, the same xterm goes on from the log's start", () => {
    const feed = new TermFeed(2 * MiB, new Frames());
    const sink = new SlowSink();
    feed.attach(sink);
    feed.show(true);
    const pushed = Array.from({ length: 40 }, (_, i) => chunk(i)); // 10 MiB against a 2 MiB log
    for (const c of pushed) feed.push(c);
    expect(sink.bytes).toBe(FLIGHT);
    sink.parseAll();
    // What it had, a cancel (ending an escape sequence cut in two), then what the log still holds.
    const got = concat(sink.got);
    expect(firstDifference(got.subarray(0, FLIGHT), concat(pushed).subarray(0, FLIGHT))).toBe(-1);
    expect(got[FLIGHT]).toBe(0x18);
    expect(firstDifference(got.subarray(FLIGHT + 1), concat(pushed.slice(32)))).toBe(-1);
    expect(feed.skipped).toBe(10 * MiB - FLIGHT - 2 * MiB);
    // It keeps up from there, and shown again it is not drawn afresh.
    feed.push(chunk(40));
    expect(sink.got[sink.got.length - 1]![0]).toBe(0x30);
    sink.parseAll();
    expect(feed.behind).toBe(0);
    expect(feed.show(true)).toBe(true);
  });

  test("a large chunk reaches the xterm in pieces of at most PIECE, in order", () => {
    const feed = new TermFeed(16 * MiB, new Frames());
    const sink = new SlowSink();
    feed.attach(sink);
    feed.show(true);
    const big = new Uint8Array(2 * PIECE + 100).map((_, i) => i % 251);
    feed.push(big);
    sink.parseAll();
    expect(sink.got.map((c) => c.length)).toEqual([PIECE, PIECE, 100]);
    expect(firstDifference(concat(sink.got), big)).toBe(-1);
    expect(feed.behind).toBe(0);
    for (let i = 0; i < 8; i++) feed.push(big);
    expect(sink.bytes).toBe(big.length + FLIGHT);
    sink.parseAll();
    expect(Math.max(...sink.got.map((c) => c.length))).toBe(PIECE);
    expect(firstDifference(concat(sink.got), concat(Array.from({ length: 9 }, () => big)))).toBe(-1);
  });

  test("once the xterm has parsed for a frame's share of time, the rest waits for the next frame", () => {
    const frames = new Frames();
    const feed = new TermFeed(16 * MiB, frames);
    const sink = new SlowSink(frames, 1); // a millisecond a piece
    feed.attach(sink);
    feed.show(true);
    for (let i = 0; i < 8; i++) feed.push(chunk(i)); // 2 MiB: 128 pieces
    sink.parseAll();
    // It was handed what it may hold, then a piece for each one parsed until SLICE_MS had gone.
    const perFrame = FLIGHT / PIECE + SLICE_MS - 1;
    expect(sink.got).toHaveLength(perFrame);
    expect(frames.asked).toBe(1);
    // Output meanwhile waits in the log, however much comes.
    feed.push(chunk(8));
    expect(sink.got).toHaveLength(perFrame);
    frames.next();
    sink.parseAll();
    expect(sink.got).toHaveLength(2 * perFrame);
    // Frame by frame it gets all of it, in order.
    for (let i = 0; i < 100 && frames.asked; i++) {
      frames.next();
      sink.parseAll();
    }
    expect(feed.behind).toBe(0);
    expect(firstDifference(concat(sink.got), concat(Array.from({ length: 9 }, (_, i) => chunk(i))))).toBe(-1);
  });

  test("output after a quiet moment reaches the xterm at once, not a frame later", () => {
    const frames = new Frames();
    const feed = new TermFeed(16 * MiB, frames);
    const sink = new SlowSink(frames, 1);
    feed.attach(sink);
    feed.show(true);
    for (let i = 0; i < 8; i++) feed.push(chunk(i));
    sink.parseAll();
    expect(frames.asked).toBe(1);
    for (let i = 0; i < 100 && frames.asked; i++) {
      frames.next();
      sink.parseAll();
    }
    // Quiet for a while, then a key's echo.
    frames.t += 500;
    const before = sink.got.length;
    feed.push(enc("x"));
    expect(sink.got.length).toBe(before + 1);
    expect(frames.asked).toBe(0);
  });

  test("a parked xterm's late acknowledgements do not count for its successor", () => {
    const frames = new Frames();
    const feed = new TermFeed(16 * MiB, frames);
    const first = new SlowSink();
    feed.attach(first);
    feed.show(true);
    for (let i = 0; i < 8; i++) feed.push(chunk(i));
    feed.detach();
    const fresh = new SlowSink();
    feed.attach(fresh);
    expect(fresh.bytes).toBe(FLIGHT);
    first.parseAll();
    expect(fresh.bytes).toBe(FLIGHT);
    fresh.parseAll();
    expect(firstDifference(concat(fresh.got), concat(Array.from({ length: 8 }, (_, i) => chunk(i))))).toBe(-1);
  });

  test("two shown terminals share a frame's parse time", () => {
    const frames = new Frames();
    const a = new TermFeed(16 * MiB, frames);
    const b = new TermFeed(16 * MiB, frames);
    const sa = new SlowSink(frames, 1);
    const sb = new SlowSink(frames, 1);
    for (const [feed, sink] of [[a, sa], [b, sb]] as const) {
      feed.attach(sink);
      feed.show(true);
    }
    for (let i = 0; i < 8; i++) a.push(chunk(i));
    sa.parseAll();
    b.push(chunk(0));
    expect(sb.bytes).toBe(0);
    frames.next();
    expect(sb.bytes).toBe(FLIGHT);
  });
});

describe("the page's frames", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  test.each([
    ["a frame comes first", true],
    ["frames have stopped (the window minimised)", false],
  ])("%s: each waiting feed is called on once", (_name, framesCome) => {
    vi.useFakeTimers();
    let frame: (() => void) | null = null;
    vi.stubGlobal("requestAnimationFrame", (cb: () => void) => {
      frame = cb;
      return 7;
    });
    vi.stubGlobal("cancelAnimationFrame", () => {
      frame = null;
    });
    const frames = new PageFrames();
    let runs = 0;
    frames.frame(() => runs++);
    frames.frame(() => runs++);
    expect(runs).toBe(0);
    if (framesCome) frame!();
    vi.advanceTimersByTime(FRAME_FALLBACK_MS);
    expect(runs).toBe(2);
    if (frame) (frame as () => void)();
    vi.advanceTimersByTime(10 * FRAME_FALLBACK_MS);
    expect(runs).toBe(2);
  });
});

// The page's frames under a test's clock: requestAnimationFrame's callbacks
// run when the test says a frame came, performance.now() reads `t`.
function pageClock() {
  const clock = { t: 1000, callbacks: [] as (() => void)[] };
  vi.spyOn(performance, "now").mockImplementation(() => clock.t);
  vi.stubGlobal("requestAnimationFrame", (cb: () => void) => clock.callbacks.push(cb));
  vi.stubGlobal("cancelAnimationFrame", (id: number) => {
    clock.callbacks[id - 1] = () => {};
  });
  return {
    clock,
    // A frame comes FRAME_MS after the last one began.
    frame() {
      clock.t += FRAME_MS;
      const now = clock.callbacks;
      clock.callbacks = [];
      for (const cb of now) cb();
    },
  };
}

// Parses each piece in `msEach` of the test's clock once told to.
class ClockedSink implements Sink {
  got: Uint8Array[] = [];
  private acks: (() => void)[] = [];
  constructor(
    private readonly clock: { t: number },
    private readonly msEach: number,
  ) {}
  write(data: Uint8Array, parsed?: () => void) {
    this.got.push(data.slice());
    if (parsed) this.acks.push(parsed);
  }
  get bytes() {
    return this.got.reduce((n, c) => n + c.length, 0);
  }
  parseAll() {
    while (this.acks.length) {
      this.clock.t += this.msEach;
      this.acks.shift()!();
    }
  }
}

describe("the page's frames in a flood", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  test("a frame that parsed its whole share is followed by one that parses nothing, and every byte comes in order", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { clock, frame } = pageClock();
    const feed = new TermFeed(64 * 1024 * 1024, new PageFrames());
    const sink = new ClockedSink(clock, 1);
    feed.attach(sink);
    feed.show(true);
    const pushed = Array.from({ length: 40 }, (_, i) => new Uint8Array(16 * 1024).fill(0x30 + (i % 10)));
    for (const c of pushed) feed.push(c);
    // What came is parsed at once, up to a frame's share.
    sink.parseAll();
    const perFrame: number[] = [];
    for (let n = 0; n < 200 && feed.behind > 0; n++) {
      const before = sink.bytes;
      frame();
      sink.parseAll();
      perFrame.push(sink.bytes - before);
    }
    expect(feed.behind).toBe(0);
    // Compared whole: element by element, 640 KiB took the matcher seconds.
    expect(Buffer.from(concat(sink.got)).equals(Buffer.from(concat(pushed)))).toBe(true);
    // Frames that parse and frames that only draw alternate.
    const parsing = perFrame.map((n) => n > 0);
    expect(parsing.length).toBeGreaterThan(4);
    parsing.forEach((parsed, i) => expect(parsed, `frame ${i}`).toBe(i % 2 === 1));
  });

  test.each([
    ["quiet output (the share not used up) goes on at the next frame", 0, 1],
    ["a flood (the share used up) goes on a frame later", SLICE_MS, 2],
  ])("%s", (_name, msUsed, framesToWait) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { clock, frame } = pageClock();
    const frames = new PageFrames();
    expect(frames.spent()).toBe(false);
    clock.t += msUsed;
    frames.spent();
    let ran = 0;
    frames.frame(() => ran++);
    for (let n = 1; n < framesToWait; n++) {
      frame();
      expect(ran).toBe(0);
    }
    frame();
    expect(ran).toBe(1);
    // Where frames stop coming, the fallback still runs what waits, once.
    frames.frame(() => ran++);
    vi.advanceTimersByTime(FRAME_FALLBACK_MS);
    expect(ran).toBe(2);
    frame();
    frame();
    expect(ran).toBe(2);
  });
});

test("a character cut in two by a piece's end reaches a real xterm whole", async () => {
  const feed = new TermFeed(undefined, new Frames());
  const x = xterm();
  feed.attach(x.sink);
  feed.show(true);
  // "€" (three bytes) starts on the last byte of the first piece.
  feed.push(enc(`${"a".repeat(PIECE - 1)}€b`));
  const row = Math.floor((PIECE - 1) / 40);
  expect(await x.line(row)).toBe(`${"a".repeat((PIECE - 1) % 40)}€b`);
});

describe("the byte log", () => {
  test("keeps at most its limit in whole chunks, the newest always", () => {
    const log = new ByteLog(10);
    log.append(enc("aaaa"));
    log.append(enc("bbbb"));
    log.append(enc("cccc"));
    expect(log.size).toBe(8);
    expect(new TextDecoder().decode(concat(log.all()))).toBe("bbbbcccc");
    log.append(enc("a chunk longer than the limit"));
    expect(new TextDecoder().decode(concat(log.all()))).toBe("a chunk longer than the limit");
  });

  test.each([
    // limit in bytes, in lines; the lines as they came, a chunk each; what is kept
    ["short lines: the line bound", 1000, 3, ["a\n", "b\n", "c\n", "d\n", "e\n"], "c\nd\ne\n"],
    ["chunks of many lines: whole chunks, at least the bound", 1000, 3, ["a\nb\n", "c\nd\n", "e\n"], "c\nd\ne\n"],
    ["long lines: the byte bound", 8, 100, ["aaaa\n", "bbb\n", "cc\n"], "bbb\ncc\n"],
    ["no line feeds (a screen drawn in place): the byte bound", 6, 3, ["\x1b[Hab", "\x1b[Hcd"], "\x1b[Hcd"],
    ["a batch of lines longer than the room left: its tail, from a line's start", 10, 100, ["aa\nbbb\ncc\nddd\n", "END\n"], "ddd\nEND\n"],
  ])("%s", (_name, limit, lines, chunks, kept) => {
    const log = new ByteLog(limit, lines);
    for (const c of chunks) log.append(enc(c));
    expect(new TextDecoder().decode(concat(log.all()))).toBe(kept);
    expect(log.size).toBe(kept.length);
  });

  test("a log cut inside a UTF-8 sequence starts at the next whole character", () => {
    const log = new ByteLog(4);
    log.append(bytes(0x61, 0xe2));
    log.append(bytes(0x82, 0xac, 0x62, 0x63));
    // The first chunk went; the kept one begins with the two tail bytes of "€".
    expect(concat(log.all())).toEqual(bytes(0x62, 0x63));
  });

  test("since() cuts its first chunk at the asked position and refuses a dropped one", () => {
    const log = new ByteLog(8);
    log.append(enc("abcd"));
    log.append(enc("efgh"));
    expect(new TextDecoder().decode(concat(log.since(2)!))).toBe("cdefgh");
    log.append(enc("ijkl"));
    expect(log.since(2)).toBeNull();
    expect(new TextDecoder().decode(concat(log.since(8)!))).toBe("ijkl");
  });

  test("a chunk that is a small part of its batch is copied, so the log never pins a batch much larger than itself", () => {
    const log = new ByteLog();
    const batch = new Uint8Array(1000).fill(0x61);
    log.append(batch.subarray(0, 10)); // another terminal's output is the rest
    log.append(batch.subarray(100)); // most of the batch: kept as it came
    const [small, large] = log.all();
    expect(small!.buffer).not.toBe(batch.buffer);
    expect(small!.buffer.byteLength).toBe(10);
    expect(large!.buffer).toBe(batch.buffer);
    expect(log.size).toBe(910);
  });
});

describe("a shown terminal's xterm and the batches its bytes came in", () => {
  // The sink keeps what it is handed as it was handed, as xterm's queue does.
  const keeping = () => {
    const got: Uint8Array[] = [];
    return { got, sink: { write: (data: Uint8Array) => void got.push(data) } satisfies Sink };
  };

  test.each([
    ["a small part of a large batch", 10, 1000, false],
    ["most of its batch", 900, 1000, true],
  ])("%s: the xterm is handed the chunk the log keeps", (_name, size, batchSize, same) => {
    const feed = new TermFeed(undefined, new Frames());
    const { got, sink } = keeping();
    feed.attach(sink);
    feed.show(true);
    const batch = new Uint8Array(batchSize).fill(0x61);
    feed.push(batch.subarray(0, size));
    expect(got).toHaveLength(1);
    expect(got[0]).toEqual(batch.subarray(0, size));
    expect(got[0]).toBe(feed.log.all()[0]);
    expect(got[0]!.buffer === batch.buffer).toBe(same);
  });
});

describe("the line feeds of a chunk", () => {
  const naive = (b: Uint8Array) => b.reduce((n, x) => n + (x === 0x0a ? 1 : 0), 0);
  // Bytes next to a line feed's that a word-wise count could confuse with it.
  const NEAR = [0x0a, 0x0b, 0x09, 0x8a, 0x0a, 0xff, 0x00, 0x7f, 0x80, 0x0a, 0x0a, 0x0a, 0x0a, 0x1a, 0x4a];
  const cases: [string, Uint8Array][] = [
    ["empty", new Uint8Array(0)],
    ["one line feed", Uint8Array.of(0x0a)],
    ["only line feeds", new Uint8Array(37).fill(0x0a)],
    ["none", new Uint8Array(41).fill(0x8a)],
    ["mixed", Uint8Array.from({ length: 1000 }, (_, i) => NEAR[(i * 7) % NEAR.length]!)],
    ["text", new TextEncoder().encode("ab\ncd\r\n€\n\n😀x\n".repeat(50))],
  ];
  test.each(cases)("%s: the same count at every start and length in its batch", (_, bytes) => {
    // Inside a larger batch, at every alignment, so the words' edges fall everywhere.
    const batch = new Uint8Array(bytes.length + 8).fill(0x0a);
    for (let at = 0; at < 4; at++) {
      batch.set(bytes, at);
      for (const end of [bytes.length, Math.max(0, bytes.length - 1), Math.max(0, bytes.length - 3)]) {
        const view = batch.subarray(at, at + end);
        expect(lineFeeds(view)).toBe(naive(view));
      }
    }
  });
});

describe("the live pool", () => {
  test("parks the least recently shown hidden terminals, never a shown one", () => {
    const pool = new LivePool(3);
    for (const id of ["a", "b", "c", "d", "e"]) pool.touch(id);
    pool.touch("a");
    const live = new Set(["a", "b", "c", "d", "e"]);
    expect(pool.overLimit(live, new Set(["b"]))).toEqual(["c", "d"]);
    expect(pool.overLimit(new Set(["a", "b"]), new Set())).toEqual([]);
  });
});
