import { describe, expect, test } from "vitest";
import { Terminal } from "@xterm/xterm";
import { BACKLOG_HIGH, ByteLog, LivePool, PIECE, TermFeed, type Sink } from "./feed";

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
    const feed = new TermFeed();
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
    const feed = new TermFeed();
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
    const feed = new TermFeed();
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
    const feed = new TermFeed(16);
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

// A sink that takes bytes in only when told to, as a busy xterm does.
class SlowSink implements Sink {
  got: Uint8Array[] = [];
  private acks: (() => void)[] = [];
  write(data: Uint8Array, parsed?: () => void) {
    this.got.push(data.slice());
    if (parsed) this.acks.push(parsed);
  }
  get bytes() {
    return this.got.reduce((n, c) => n + c.length, 0);
  }
  parseAll() {
    while (this.acks.length) this.acks.shift()!();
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

  test("the xterm is handed at most its backlog; once it has parsed, it gets the rest in order", () => {
    const feed = new TermFeed(16 * MiB);
    const sink = new SlowSink();
    feed.attach(sink);
    feed.show(true);
    const pushed = Array.from({ length: 32 }, (_, i) => chunk(i)); // 8 MiB
    for (const c of pushed) feed.push(c);
    expect(sink.bytes).toBe(BACKLOG_HIGH);
    sink.parseAll();
    sink.parseAll();
    expect(firstDifference(concat(sink.got), concat(pushed))).toBe(-1);
  });

  test("when the log no longer reaches back to what the xterm had, the same xterm goes on from the log's start", () => {
    const feed = new TermFeed(2 * MiB);
    const sink = new SlowSink();
    feed.attach(sink);
    feed.show(true);
    const pushed = Array.from({ length: 40 }, (_, i) => chunk(i)); // 10 MiB against a 2 MiB log
    for (const c of pushed) feed.push(c);
    expect(sink.bytes).toBe(BACKLOG_HIGH);
    sink.parseAll();
    // What it had, a cancel (ending an escape sequence cut in two), then what the log still holds.
    const got = concat(sink.got);
    expect(firstDifference(got.subarray(0, BACKLOG_HIGH), concat(pushed.slice(0, 16)))).toBe(-1);
    expect(got[BACKLOG_HIGH]).toBe(0x18);
    expect(firstDifference(got.subarray(BACKLOG_HIGH + 1), concat(pushed.slice(32)))).toBe(-1);
    expect(feed.skipped).toBe(10 * MiB - BACKLOG_HIGH - 2 * MiB);
    // It keeps up from there.
    sink.parseAll();
    feed.push(chunk(40));
    expect(sink.got[sink.got.length - 1]![0]).toBe(0x30);
    expect(feed.behind).toBe(0);
  });

  test("a large chunk reaches the xterm in pieces, in order, acknowledged once when its last piece is parsed", () => {
    const feed = new TermFeed(16 * MiB);
    const sink = new SlowSink();
    feed.attach(sink);
    feed.show(true);
    const big = new Uint8Array(2 * PIECE + 100).map((_, i) => i % 251);
    feed.push(big);
    expect(sink.got.map((c) => c.length)).toEqual([PIECE, PIECE, 100]);
    expect(firstDifference(concat(sink.got), big)).toBe(-1);
    expect(feed.behind).toBe(0);
    // Acknowledged as a whole: the backlog of a flood is counted in bytes handed, not pieces.
    const pushes = Math.ceil(BACKLOG_HIGH / big.length) + 3;
    for (let i = 1; i < pushes; i++) feed.push(big);
    expect(sink.bytes).toBeLessThan(pushes * big.length);
    expect(feed.behind).toBeGreaterThan(0);
    sink.parseAll();
    expect(sink.bytes).toBe(pushes * big.length);
    expect(feed.behind).toBe(0);
  });
});

test("a character cut in two by a piece's end reaches a real xterm whole", async () => {
  const feed = new TermFeed();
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
    const feed = new TermFeed();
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
