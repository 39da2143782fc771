import { describe, expect, test } from "vitest";
import { Terminal } from "@xterm/xterm";
import { JUMP_BYTES, TermFeed, type Pacer, type Sink } from "./feed";
import { LocalShadow, ShadowScreen } from "./shadow";

const COLS = 40;
const ROWS = 8;
const LOG = 4096;

// Paces nothing: only what the sink holds unparsed bounds what it is handed.
const unpaced: Pacer = { spent: () => false, frame: (run) => run() };

// A real xterm that parses only when told to, so a flood outruns it.
class LateXterm implements Sink {
  readonly term = new Terminal({ cols: COLS, rows: ROWS, scrollback: 100, allowProposedApi: true });
  private queue: [Uint8Array, (() => void) | undefined][] = [];
  title = "";
  constructor() {
    this.term.onTitleChange((t) => (this.title = t));
  }
  write(data: Uint8Array, parsed?: () => void) {
    this.queue.push([data.slice(), parsed]);
  }
  // Parses what it holds, and what it is handed meanwhile, until the feed has nothing more for it.
  async catchUp(feed: TermFeed) {
    for (let turns = 0; turns < 10_000; turns++) {
      const next = this.queue.shift();
      if (next) {
        await new Promise<void>((done) => this.term.write(next[0], done));
        next[1]?.();
        continue;
      }
      if (feed.behind === 0 && feed.exact) return;
      // A restore waits on the shadow: let it answer.
      await new Promise((r) => setTimeout(r, 0));
    }
    throw new Error("the feed never caught up");
  }
}

async function bare(stream: Uint8Array[], resizes: Map<number, [number, number]> = new Map()) {
  const term = new Terminal({ cols: COLS, rows: ROWS, scrollback: 100, allowProposedApi: true });
  let title = "";
  term.onTitleChange((t) => (title = t));
  for (const [i, c] of stream.entries()) {
    const size = resizes.get(i);
    if (size) term.resize(size[0], size[1]);
    await new Promise<void>((done) => term.write(c, done));
  }
  return { term, title };
}

// What a person sees and the next bytes meet: every cell of the screen with
// its attributes, the cursor, which screen, the modes and the title.
function state(term: Terminal, title: string) {
  const b = term.buffer.active;
  const rows: string[] = [];
  const cell = b.getNullCell();
  for (let y = 0; y < term.rows; y++) {
    const line = b.getLine(b.baseY + y);
    // The row's text, then its attributes as runs: "attrs×count".
    let text = "";
    const runs: string[] = [];
    let run = "";
    let count = 0;
    for (let x = 0; x < term.cols; x++) {
      line?.getCell(x, cell);
      text += cell.getChars() || " ";
      const attrs = [cell.getFgColorMode(), cell.getFgColor(), cell.getBgColorMode(), cell.getBgColor(), cell.isBold(), cell.isItalic(), cell.isUnderline(), cell.isInverse(), cell.isDim()].join(",");
      if (attrs === run) count++;
      else {
        if (count) runs.push(`${run}×${count}`);
        run = attrs;
        count = 1;
      }
    }
    runs.push(`${run}×${count}`);
    rows.push(`${text.trimEnd()} | ${runs.join(" ")}`);
  }
  const m = term.modes;
  return {
    screen: b.type,
    rows,
    cursor: [b.cursorX, b.cursorY],
    modes: [m.applicationCursorKeysMode, m.bracketedPasteMode, m.originMode, m.wraparoundMode, m.mouseTrackingMode, m.insertMode],
    title,
    size: [term.cols, term.rows],
  };
}

const enc = (s: string) => new TextEncoder().encode(s);
const lines = (from: number, n: number) => Array.from({ length: n }, (_, i) => `row ${from + i} ${"-".repeat((from + i) % 23)}\r\n`).join("");

// A flood of `before` and `after` around a middle that changes state, cut
// into chunks that split escape sequences and characters.
function flood(start: string, middle: string, end: string): Uint8Array[] {
  return cut(enc(start + lines(0, 2000) + middle + lines(2000, 2000) + end));
}

function cut(all: Uint8Array): Uint8Array[] {
  const out: Uint8Array[] = [];
  for (let at = 0; at < all.length; at += 997) out.push(all.subarray(at, at + 997));
  return out;
}

const cases: [string, Uint8Array[]][] = [
  ["a colour set in the middle and never reset", flood("\x1b[31m", "\x1b[32mgreen from here\r\n", "last line é €\r\n")],
  ["the alternate screen entered in the middle and drawn on", flood("", "\x1b[?1049h\x1b[2J\x1b[H\x1b[44mboxed\x1b[0m\x1b[3;5Hhere", "\x1b[6;2Hend")],
  ["a scroll region set in the middle", flood("", "\x1b[3;6r\x1b[3;1H", "in the region\r\n")],
  ["a title set in the middle", flood("", "\x1b]2;flooded\x07", "")],
  ["modes and a hidden cursor set in the middle", flood("", "\x1b[?1h\x1b[?2004h\x1b[?1000h\x1b[?25l\x1b[?7l", "")],
  ["a pen set at the end with nothing printed after it", flood("\x1b[33m", "\x1b[1;35m", "\x1b[4;36;41m")],
];

describe("after a flood the terminal is in the state every byte left", () => {
  test.each(cases)("shown through it, falling behind: %s", async (_name, stream) => {
    const feed = new TermFeed(LOG, unpaced, new LocalShadow(COLS, ROWS));
    const sink = new LateXterm();
    feed.attach(sink);
    feed.show(true);
    for (const c of stream) feed.push(c);
    await sink.catchUp(feed);
    // The log let most of it go while the xterm held its first pieces.
    expect(feed.skipped).toBeGreaterThan(stream.reduce((n, c) => n + c.length, 0) / 2);
    const after = enc("after\r\n");
    feed.push(after);
    await sink.catchUp(feed);
    const ref = await bare([...stream, after]);
    expect(state(sink.term, sink.title)).toEqual(state(ref.term, ref.title));
  });

  test.each(cases)("hidden through it, then shown in a fresh xterm: %s", async (_name, stream) => {
    const feed = new TermFeed(LOG, unpaced, new LocalShadow(COLS, ROWS));
    for (const c of stream) feed.push(c);
    const sink = new LateXterm();
    feed.attach(sink);
    feed.show(true);
    await sink.catchUp(feed);
    const ref = await bare(stream);
    expect(state(sink.term, sink.title)).toEqual(state(ref.term, ref.title));
  });

  test("a resize in the middle of a flood takes effect where it came", async () => {
    // After the resize, a screen drawn in place at its far corner (clamped
    // to the grid), more of it than the log holds.
    const before = cut(enc(lines(0, 2000)));
    const after = cut(enc(`\x1b[?1049h\x1b[2J${"\x1b[8;38Hedge\x1b[1;1Htop".repeat(3000)}\x1b[3;3Hend`));
    const feed = new TermFeed(LOG, unpaced, new LocalShadow(COLS, ROWS));
    before.forEach((c) => feed.push(c));
    feed.resized(30, 6);
    after.forEach((c) => feed.push(c));
    const sink = new LateXterm();
    sink.term.resize(30, 6);
    feed.attach(sink);
    feed.show(true);
    await sink.catchUp(feed);
    const ref = await bare([...before, ...after], new Map([[before.length, [30, 6]]]));
    expect(state(sink.term, sink.title)).toEqual(state(ref.term, ref.title));
  });

  test("the bytes that came while the shadow answered reach the xterm in order", async () => {
    // A shadow that answers only when told: the log lets more go meanwhile.
    const local = new LocalShadow(COLS, ROWS);
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    const shadow = {
      dropped: (b: Uint8Array, at: number) => local.dropped(b, at),
      resized: (c: number, r: number, at: number) => local.resized(c, r, at),
      snapshot: async (ahead: Uint8Array, at: number) => {
        const s = local.snapshot(ahead, at);
        await held;
        return s;
      },
    };
    const stream = flood("\x1b[31m", "\x1b[32m", "done\r\n");
    const feed = new TermFeed(LOG, unpaced, shadow);
    const sink = new LateXterm();
    feed.attach(sink);
    feed.show(true);
    const half = stream.length >> 1;
    stream.slice(0, half).forEach((c) => feed.push(c));
    const catching = sink.catchUp(feed);
    await new Promise((r) => setTimeout(r, 0));
    stream.slice(half).forEach((c) => feed.push(c));
    release();
    await catching;
    await sink.catchUp(feed);
    const ref = await bare(stream);
    expect(state(sink.term, sink.title)).toEqual(state(ref.term, ref.title));
  });
});

describe("a sink far behind the end of its log", () => {
  // Every line of the buffer, scrollback and screen, as text.
  const allLines = (term: Terminal) => {
    const b = term.buffer.active;
    return Array.from({ length: b.length }, (_, y) => b.getLine(y)?.translateToString(true) ?? "");
  };

  test.each([
    ["past what its log holds", 8000],
    ["all of it in its log", 5000],
  ])("%s: goes on from the shadow's state at the lines it keeps, and ends as a full parse leaves it", async (_name, count) => {
    // Lines long enough that the log holds more than JUMP_BYTES of them.
    const long = (from: number, n: number) =>
      Array.from({ length: n }, (_, i) => `\x1b[3${(from + i) % 8}mline ${from + i} ${"=".repeat(190)}\x1b[0m\r\n`).join("");
    const stream = cut(enc(`\x1b]2;long\x07${long(0, count)}\x1b[1mtail`));
    const local = new LocalShadow(COLS, ROWS);
    const shadow = {
      dropped: (b: Uint8Array, at: number) => local.dropped(b, at),
      resized: (c: number, r: number, at: number) => local.resized(c, r, at),
      snapshot: (ahead: Uint8Array, at: number) => local.snapshot(ahead, at),
      live: () => true,
    };
    const feed = new TermFeed(2 * 1024 * 1024, unpaced, shadow);
    feed.keptLines = 100 + ROWS + 12;
    const sink = new LateXterm();
    let handed = 0;
    const write = sink.write.bind(sink);
    sink.write = (data, parsed) => {
      handed += data.length;
      write(data, parsed);
    };
    feed.attach(sink);
    feed.show(true);
    for (const c of stream) feed.push(c);
    expect(feed.log.end - feed.log.start).toBeGreaterThan(JUMP_BYTES);
    await sink.catchUp(feed);
    const total = stream.reduce((n, c) => n + c.length, 0);
    // It parsed a part of what its log held, not all of it.
    expect(handed).toBeLessThan(total / 2);
    expect(feed.skipped).toBeGreaterThan(total / 2);
    const ref = await bare(stream);
    expect(state(sink.term, sink.title)).toEqual(state(ref.term, ref.title));
    // What it keeps above its screen is the last lines, as in a full parse.
    expect(allLines(sink.term).slice(-100)).toEqual(allLines(ref.term).slice(-100));
  });
});

describe("the shadow's screen", () => {
  // Its worker does nothing else: waiting between writes for timers (at
  // least 4 ms each in a chain) left it idle a quarter of a flood.
  test("parses what it is fed before feed returns, however much it is", () => {
    const screen = new ShadowScreen(COLS, ROWS);
    const big = enc(lines(0, 40_000) + "\x1b[1;33mlast");
    let parsed = false;
    screen.feed(0, big, () => (parsed = true));
    expect(parsed).toBe(true);
    expect(screen.position).toBe(big.length);
    screen.dispose();
  });

  test("resizes and snapshots between the bytes take effect where they came", async () => {
    const stream = flood("\x1b[31m", "\x1b[?1049h\x1b[2J\x1b[3;6r\x1b[5;1Hin the region\r\n\x1b]2;flooded\x07", "\x1b[1;33mend");
    // After the middle: a resize also ends the scroll region the middle set.
    const resizeAt = (stream.length * 3) >> 2;
    const screen = new ShadowScreen(COLS, ROWS);
    const parsed: number[] = [];
    const snapshots: Promise<{ at: number; text: string; rows: number }>[] = [];
    const points: number[] = [];
    let at = 0;
    for (const [i, c] of stream.entries()) {
      if (i === resizeAt) screen.resize(at, 30, 6);
      screen.feed(at, c, () => parsed.push(i));
      at += c.length;
      if (i === stream.length >> 1 || i === stream.length - 1) {
        snapshots.push(screen.snapshot());
        points.push(i + 1);
      }
    }
    const taken = await Promise.all(snapshots);
    // Every chunk's bytes were parsed, in order.
    expect(parsed).toEqual(stream.map((_, i) => i));
    for (const [k, snap] of taken.entries()) {
      const upTo = stream.slice(0, points[k]);
      expect(snap.at).toBe(upTo.reduce((n, c) => n + c.length, 0));
      const ref = await bare(upTo, new Map([[resizeAt, [30, 6]]]));
      // A fresh xterm of the shadow's grid, written its text after a reset.
      const fresh = new Terminal({ cols: ref.term.cols, rows: snap.rows, scrollback: 100, allowProposedApi: true });
      let title = "";
      fresh.onTitleChange((t) => (title = t));
      await new Promise<void>((done) => fresh.write("\x1bc" + snap.text, done));
      expect(state(fresh, title)).toEqual(state(ref.term, ref.title));
    }
    screen.dispose();
  });
});
