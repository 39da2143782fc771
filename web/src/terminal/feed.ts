// A terminal's bytes, kept apart from the xterm that shows them, so that a
// hidden terminal costs nothing and a parked one (its xterm disposed) can be
// drawn again. Every chunk of "pty-output" goes into one bounded log; the
// xterm (the sink) is written only while it is shown, and on being shown it
// gets exactly the bytes it has not had yet, in order. When those were
// already dropped from the log, the caller starts a fresh xterm and replays
// what the log still holds.
//
// No DOM here: the bytes are handed over untouched (xterm decodes UTF-8
// itself and keeps a sequence split across chunks), so this is tested
// without a page.

export interface Sink {
  // `parsed` is called once the sink has taken the bytes in.
  write(data: Uint8Array, parsed?: () => void): void;
}

// Parses every byte the log lets go of (shadow.ts), so that a sink that goes
// on past bytes it never had starts from the state they left.
export interface Shadow {
  // Bytes dropped from the log's front, from stream position `at`, in order.
  dropped(bytes: Uint8Array, at: number): void;
  // The grid from stream position `at` on.
  resized(cols: number, rows: number, at: number): void;
  // The state after every byte dropped so far and `ahead` (the log's bytes
  // from `at`, up to a safe place to go on from); null when it cannot tell.
  snapshot(ahead: Uint8Array, at: number): Promise<{ at: number; text: string; rows: number } | null>;
  // At most `max` of the dropped bytes from stream position `at`, all from
  // one chunk, while it still holds them as they came (it had no need to
  // parse them yet); empty once they were handed on, or never kept. What it
  // holds runs from the stream's start to the log's.
  kept?(at: number, max: number): Uint8Array;
  // Whether it parses already, so that asking for a state starts nothing.
  live?(): boolean;
}

export const LOG_LIMIT = 2 * 1024 * 1024;
// The lines an xterm keeps above its screen. A replay needs no more than
// those and a screen's: the log lets go of chunks older than LOG_LINES line
// feeds back, so a terminal of short lines keeps a fraction of LOG_LIMIT.
export const SCROLLBACK = 5000;
export const LOG_LINES = SCROLLBACK + 256;

export class ByteLog {
  private chunks: Uint8Array[] = [];
  private starts: number[] = []; // stream position of each chunk's first byte
  private feeds: number[] = []; // line feeds in each chunk
  private lines = 0; // line feeds in the kept chunks
  private first = 0; // index in `chunks` of the oldest kept chunk
  start = 0; // stream position of the oldest kept byte
  end = 0; // stream position after the newest byte
  startsLine = true; // the oldest kept byte begins a line

  // Told of every byte let go of, in order.
  onDrop: ((bytes: Uint8Array, at: number) => void) | null = null;

  constructor(
    readonly limit = LOG_LIMIT,
    readonly keepLines = LOG_LINES,
  ) {}

  // Answers the chunk as kept, which is what the xterm is handed too:
  // handing it the event's own view would pin the batch the log let go of.
  append(bytes: Uint8Array): Uint8Array {
    if (bytes.length === 0) return bytes;
    // The event's bytes are a view into their batch, which nobody changes
    // later. Kept as they are when they are most of it (a flood copied
    // would double what the page allocates); copied when the view would
    // pin a batch much larger than itself.
    const kept = bytes.byteLength * 2 >= bytes.buffer.byteLength ? bytes : bytes.slice();
    const feeds = lineFeeds(kept);
    this.chunks.push(kept);
    this.starts.push(this.end);
    this.feeds.push(feeds);
    this.end += bytes.length;
    this.lines += feeds;
    while (this.chunks.length - this.first > 1) {
      const oldest = this.chunks[this.first]!;
      const over = this.end - this.start - this.limit;
      if (this.lines - this.feeds[this.first]! < this.keepLines && over < oldest.length) {
        if (over <= 0) break;
        // What the newer chunks hold is not enough alone: a large chunk of
        // lines (a flood's batch) loses only its front, up to a line feed,
        // so the screen it ends with can be drawn again and the xterm goes
        // on from a line's start. One without (a screen drawn in place) goes
        // whole: cut inside, its escapes would show as text.
        const feed = oldest.indexOf(0x0a, over - 1);
        if (feed >= 0 && feed + 1 < oldest.length) {
          this.cutFront(oldest, feed + 1);
          break;
        }
      }
      this.startsLine = oldest[oldest.length - 1] === 0x0a;
      this.onDrop?.(oldest, this.start);
      this.start += oldest.length;
      this.lines -= this.feeds[this.first]!;
      this.chunks[this.first] = EMPTY;
      this.first++;
    }
    if (this.first > 64 && this.first * 2 > this.chunks.length) {
      this.chunks = this.chunks.slice(this.first);
      this.starts = this.starts.slice(this.first);
      this.feeds = this.feeds.slice(this.first);
      this.first = 0;
    }
    return kept;
  }

  private cutFront(oldest: Uint8Array, cut: number): void {
    this.startsLine = true;
    const dropped = oldest.subarray(0, cut);
    this.onDrop?.(dropped, this.start);
    const feeds = lineFeeds(dropped);
    this.chunks[this.first] = oldest.subarray(cut);
    this.starts[this.first] = this.starts[this.first]! + cut;
    this.feeds[this.first] = this.feeds[this.first]! - feeds;
    this.lines -= feeds;
    this.start += cut;
  }

  // The bytes from stream position `from` to the end, as the chunks they
  // came in (the first one cut); null when some of them were dropped.
  since(from: number): Uint8Array[] | null {
    if (from < this.start) return null;
    const out: Uint8Array[] = [];
    for (let at = from; at < this.end; ) {
      const c = this.at(at, Infinity);
      out.push(c);
      at += c.length;
    }
    return out;
  }

  // The stream position right after the line feed that has `lines` more
  // after it in the log; the log's start when it holds no more than that.
  linesBack(lines: number): number {
    let left = lines;
    for (let i = this.chunks.length - 1; i >= this.first; i--) {
      const feeds = this.feeds[i]!;
      if (feeds <= left) {
        left -= feeds;
        continue;
      }
      const c = this.chunks[i]!;
      let k = c.length;
      for (let n = 0; n <= left; n++) k = c.lastIndexOf(0x0a, k - 1);
      return this.starts[i]! + k + 1;
    }
    return this.start;
  }

  // At most `max` bytes from stream position `at` (kept, not past the end),
  // all from the chunk holding it: that chunk itself when it fits whole.
  at(at: number, max: number): Uint8Array {
    if (at < this.start || at >= this.end) return EMPTY;
    let lo = this.first;
    let hi = this.chunks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.starts[mid]! <= at) lo = mid;
      else hi = mid - 1;
    }
    const c = this.chunks[lo]!;
    const from = at - this.starts[lo]!;
    return from === 0 && c.length <= max ? c : c.subarray(from, from + max);
  }

  // A log cut at its front may begin inside a UTF-8 sequence: how many
  // continuation bytes to skip so the first character is whole.
  headSkip(): number {
    if (this.start === 0) return 0;
    const head = this.at(this.start, 3);
    let skip = 0;
    while (skip < head.length && (head[skip]! & 0xc0) === 0x80) skip++;
    return skip;
  }

  // Everything kept, from its first whole character, for a fresh xterm.
  all(): Uint8Array[] {
    return this.since(this.start + this.headSkip()) ?? [];
  }

  get size(): number {
    return this.end - this.start;
  }
}

// Four bytes at a time: a hidden terminal counts every chunk, and a loop
// over bytes (or an indexOf call per short line) was most of what its output
// cost the page.
export function lineFeeds(bytes: Uint8Array): number {
  let n = 0;
  let i = 0;
  const head = Math.min((4 - (bytes.byteOffset & 3)) & 3, bytes.length);
  for (; i < head; i++) if (bytes[i] === 0x0a) n++;
  const words = (bytes.length - i) >> 2;
  if (words > 0) {
    const w = new Uint32Array(bytes.buffer, bytes.byteOffset + i, words);
    for (let k = 0; k < words; k++) {
      const x = w[k]! ^ 0x0a0a0a0a; // a zero byte where a line feed was
      // The high bit of each byte that is zero in x, exactly (no carry crosses bytes).
      const zero = ~(((x & 0x7f7f7f7f) + 0x7f7f7f7f) | x | 0x7f7f7f7f);
      if (zero !== 0) n += ((zero >>> 7) * 0x01010101) >>> 24;
    }
    i += words * 4;
  }
  for (; i < bytes.length; i++) if (bytes[i] === 0x0a) n++;
  return n;
}

const EMPTY = new Uint8Array(0);
// CAN: ends an escape sequence the skipped bytes cut in two, so the xterm
// reads the log's first bytes as they were meant.
const CANCEL = new Uint8Array([0x18]);
const CANCEL_LINE = new Uint8Array([0x18, 0x0d, 0x0a]);
// The most a sink that fell behind parses again to take the shadow's state
// (it went on drawing while the shadow answered).
const REPARSE_LIMIT = 256 * 1024;
// How soon a sink still behind the shadow asks again.
const ASK_AGAIN_MS = 100;
// A sink this far behind the log's end (a flood's last batch), with more
// lines before it than it keeps, goes on from the shadow's state instead of
// parsing them all at its share of each frame: the shadow's worker parses
// them many times faster, and the lines the sink keeps are still the last
// ones. Parsed a frame's share at a time, the last 2 MiB of a flood were a
// tenth of its time, after the last byte had come.
export const JUMP_BYTES = 256 * 1024;

// Before the shadow's state, in a sink that went on drawing: back to the
// normal screen and the modes' defaults (the state sets what is not), its
// screen pushed into the scrollback (which stays), and cleared.
function clean(rows: number): string {
  const modesOff = "\x1b[?1l\x1b[?66l\x1b[?2004l\x1b[4l\x1b[?6l\x1b[?45l\x1b[?1004l\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l";
  return `\x1b[?1049l\x1b[!p${modesOff}\x1b[?7h\x1b[?25h\x1b[r\x1b[0m\x1b[${rows};1H${"\n".repeat(rows)}\x1b[H\x1b[2J`;
}

// The most the xterm is handed in one write: it looks at the clock only
// between writes, and a large chunk parsed by code not yet compiled held the
// first frames of a flood.
export const PIECE = 8 * 1024;
// The most a shown xterm holds handed but not yet parsed. A flood waits in
// the log instead, so the xterm stops within a piece or two of the frame's
// parse time running out (what it holds then is parsed before the frame is
// drawn: four pieces of 16 KiB cost a flood a third of its frames), and
// costs the log's bound, not the flood's size, when it cannot keep up.
export const FLIGHT = 2 * PIECE;
// How long the xterm parses within one frame before the feed waits for the
// next: the rest of the frame is for drawing, so a flood keeps the page's
// frame rate. xterm alone parses 12 ms at a time and leaves drawing to
// whenever the engine finds a moment between its timers. Drawing a frame of
// a flood takes the web view longer than a frame's time, so the share is
// small: what the xterm does not parse, the log skips (8 ms held the frame
// rate to about four fifths of a bare xterm's; over twelve floods of 64 MiB
// each, 5 ms fell below nine tenths of it twice and 3 ms never did).
export const SLICE_MS = 3;
export const FRAME_MS = 16;
// Where frames stop coming (the window minimised), the feed goes on this
// often rather than letting the log drop what a shown xterm has not had.
export const FRAME_FALLBACK_MS = 100;
// The frames from one share of a flood's parse time to the next.
export const FLOOD_FRAMES = 2;

// The page's frames, which pace what shown xterms are handed: one share of
// parse time a frame for all of them together.
export interface Pacer {
  // Whether this frame's parse time is spent (a frame's time after the last
  // frame began, a new share begins).
  spent(): boolean;
  // Runs `run` once, at the next frame or FRAME_FALLBACK_MS on, whichever comes first.
  frame(run: () => void): void;
}

export class PageFrames implements Pacer {
  private sliceStart = -Infinity;
  private waiting: (() => void)[] = [];
  private cut = false; // this frame's share ran out with bytes still to hand: a flood

  spent(): boolean {
    const now = performance.now();
    if (now - this.sliceStart >= FRAME_MS) {
      this.sliceStart = now;
      this.cut = false;
    }
    const spent = now - this.sliceStart >= SLICE_MS;
    if (spent) this.cut = true;
    return spent;
  }

  // In a flood the next share waits a frame more: the frame after one that
  // parsed its share draws what it parsed and parses nothing, so drawing
  // and parsing alternate. Where drawing a terminal's screen takes longer
  // than a frame (the DOM renderer, painted and composited in software),
  // every frame drew and parsed both, and the page's frame rate fell with
  // the terminal's drawing.
  frame(run: () => void): void {
    this.waiting.push(run);
    if (this.waiting.length > 1) return;
    let frames = this.cut ? FLOOD_FRAMES : 1;
    let raf: number | undefined;
    const go = () => {
      clearTimeout(timer);
      if (raf !== undefined) cancelAnimationFrame(raf);
      this.sliceStart = performance.now();
      this.cut = false;
      const runs = this.waiting;
      this.waiting = [];
      for (const r of runs) r();
    };
    const onFrame = () => {
      raf = undefined;
      if (--frames > 0) raf = requestAnimationFrame(onFrame);
      else go();
    };
    const timer = setTimeout(go, FRAME_FALLBACK_MS);
    if (typeof requestAnimationFrame === "function") raf = requestAnimationFrame(onFrame);
  }
}

export const pageFrames: Pacer = new PageFrames();

// One session's output and where it stands with its xterm.
export class TermFeed {
  readonly log: ByteLog;
  private sink: Sink | null = null;
  private written = 0; // stream position the sink has been handed up to; -1: a fresh sink, given the log from its start
  private shown = false;
  private inFlight = 0; // bytes handed that the sink has not acknowledged
  private generation = 0; // a new sink's acknowledgements and frames only count for it
  private waiting = false; // for the next frame, this one's parse time spent
  // A fresh sink waits for the shadow's state before it is handed the log.
  private restoring = false;
  // The sink went on past bytes it never had: what it shows may differ from
  // what every byte left, until the shadow's state reaches it.
  private dirty = false;
  private asking = false; // a snapshot asked of the shadow, not yet answered
  private restoreText: Uint8Array | null = null; // the shadow's state, the sink's next write
  skipped = 0; // bytes a shown sink never got: it fell behind further than the log reaches, or went on past them
  // The lines the sink keeps, its screen's among them: what it must parse
  // itself of the log's end for its scrollback to hold the last lines.
  keptLines = LOG_LINES;
  private lookedAt = -1; // the log's end when the sink last looked for a state further on
  restores = 0; // times a sink took the shadow's state
  // A shown sink went past bytes it never had, or took the shadow's state.
  onState: (() => void) | null = null;

  constructor(
    limit = LOG_LIMIT,
    private readonly pacer: Pacer = pageFrames,
    private readonly shadow: Shadow | null = null,
  ) {
    this.log = new ByteLog(limit);
    if (shadow) this.log.onDrop = (bytes, at) => shadow.dropped(bytes, at);
  }

  // The grid the sink shows now: bytes from here on are parsed with it.
  resized(cols: number, rows: number): void {
    this.shadow?.resized(cols, rows, this.log.end);
  }

  get live(): boolean {
    return this.sink !== null;
  }

  get visible(): boolean {
    return this.shown;
  }

  // Whether what the sink was handed stands for every byte before it:
  // false while it waits for, or has yet to take, the shadow's state.
  get exact(): boolean {
    return !this.dirty && !this.restoring && !this.restoreText;
  }

  // The shown sink went on past bytes it never had and has not yet taken
  // the state the shadow parsed them into.
  get skipping(): boolean {
    return this.dirty;
  }

  // Bytes the sink has not had yet.
  get behind(): number {
    return this.sink && this.written >= 0 ? this.log.end - this.written : this.log.size;
  }

  push(bytes: Uint8Array): void {
    this.log.append(bytes);
    this.pump();
  }

  // A fresh sink (a new xterm): it gets what the log holds when shown.
  attach(sink: Sink): void {
    this.sink = sink;
    this.reset();
    this.written = -1;
    this.pump();
  }

  // The xterm was disposed (parked): only the log keeps the bytes.
  detach(): void {
    this.sink = null;
    this.reset();
  }

  // Shows or hides. Showing writes what came while hidden; answers false
  // when the sink missed bytes the log no longer has (the caller then makes
  // a fresh sink, which replays the log). One that fell behind while shown
  // (a flood) goes on from the log's start instead.
  show(shown: boolean): boolean {
    const was = this.shown;
    this.shown = shown;
    if (!shown || !this.sink) return true;
    if (!was && this.written >= 0 && this.written < this.log.start && !this.held(this.written)) return false;
    this.pump();
    return true;
  }

  private reset(): void {
    this.generation++;
    this.inFlight = 0;
    this.waiting = false;
    this.restoring = false;
    this.markDirty(false);
    this.asking = false;
    this.restoreText = null;
  }

  // Hands the shown sink what it has not had, a piece at a time, as long as
  // it holds less than FLIGHT unparsed and this frame's parse time lasts;
  // each acknowledgement hands on. A burst after a quiet moment (a key's
  // echo) is handed at once.
  private pump(): void {
    const sink = this.sink;
    if (!sink || !this.shown || this.waiting || this.restoring) return;
    if (!this.asking && this.written >= 0 && this.log.end - this.written > JUMP_BYTES && this.log.end !== this.lookedAt && this.shadow?.live?.()) {
      // Looked for once per end of the log.
      this.lookedAt = this.log.end;
      if (this.log.linesBack(this.keptLines) - this.written > JUMP_BYTES) this.ask(false);
    }
    while (this.inFlight < FLIGHT && this.pending()) {
      if (this.pacer.spent()) {
        this.waitForFrame();
        return;
      }
      const piece = this.next(Math.min(PIECE, FLIGHT - this.inFlight));
      if (this.restoring) return;
      if (!piece.length) continue;
      const generation = this.generation;
      this.inFlight += piece.length;
      sink.write(piece, () => {
        if (generation !== this.generation) return;
        this.inFlight -= piece.length;
        this.pump();
      });
    }
  }

  private pending(): boolean {
    if (this.restoreText) return true;
    return this.written < 0 ? this.log.size > 0 : this.written < this.log.end;
  }

  // The next piece for the sink, at most `max` bytes, from one chunk of the
  // log. A fresh sink starts at the log's start; a shown one that fell
  // behind further than the log reaches goes on from there too, after a
  // cancel (an escape sequence the skip cut in two ends). The same xterm
  // keeps going rather than a fresh one replaying the log: each fresh one
  // costs a whole scrollback of new lines, several times in one flood.
  //
  // With a shadow, no byte goes unparsed: a fresh sink first takes the state
  // every byte before the log left; one that fell behind goes on drawing
  // and takes the shadow's state once the shadow has parsed as far as it
  // (so a flood's middle is parsed, only never drawn).
  private next(max: number): Uint8Array {
    if (this.restoreText) {
      const text = this.restoreText;
      this.restoreText = null;
      return text;
    }
    let fresh = this.written < 0;
    // Bytes the log let go of that the shadow still holds as they came are
    // handed like the log's own: nothing is skipped, no state is asked for,
    // and the worker that parses for the shadow is not started (a few
    // thousand lines printed at once outrun a shown xterm for a moment).
    if (fresh && this.log.start > 0 && this.held(0)) {
      this.written = 0;
      fresh = false;
    }
    if (!fresh && this.written < this.log.start && this.held(this.written)) {
      const piece = this.shadow!.kept!(this.written, max);
      this.written += piece.length;
      return piece;
    }
    if (fresh && this.shadow && this.log.start > 0) {
      this.restoring = true;
      this.ask(true);
      return EMPTY;
    }
    if (fresh || this.written < this.log.start) {
      if (!fresh) this.skipped += this.log.start - this.written;
      this.written = this.log.start + this.log.headSkip();
      if (!fresh) {
        if (this.shadow) {
          this.markDirty(true);
          this.ask(false);
        }
        // What the log goes on with begins a line: so does the xterm, rather
        // than joining it to the line the skip cut short.
        return this.log.startsLine ? CANCEL_LINE : CANCEL;
      }
    }
    const piece = this.log.at(this.written, max);
    this.written += piece.length;
    return piece;
  }

  // Whether the shadow still holds the dropped bytes from `at` on.
  private held(at: number): boolean {
    return !!this.shadow?.kept && this.shadow.kept(at, 1).length > 0;
  }

  // Asks the shadow for the state at a line's end: for a fresh sink the
  // first after the log's start (the sink then replays the log from there,
  // so its scrollback holds what the log does); for one that fell behind,
  // the first at or after where the sink is, so it goes on without parsing
  // anything twice, or further on where the log holds more lines after the
  // sink than it keeps. The log's bytes up to there go with the question:
  // at a line feed no escape sequence or character is cut in two.
  private ask(fresh: boolean): void {
    if (this.asking) return;
    this.asking = true;
    const generation = this.generation;
    const from = this.log.start;
    const upTo = fresh
      ? this.lineEndFrom(from)
      : Math.max(this.lineEndFrom(Math.max(this.written, from)), this.log.linesBack(this.keptLines));
    const ahead = this.copyOf(from, upTo);
    this.shadow!.snapshot(ahead, from).then(
      (state) => this.answered(generation, fresh, state),
      () => this.answered(generation, fresh, null),
    );
  }

  private answered(generation: number, fresh: boolean, state: { at: number; text: string; rows: number } | null): void {
    if (generation !== this.generation) return;
    this.asking = false;
    const kept = !!state && state.at >= this.log.start && state.at <= this.log.end;
    if (fresh) {
      this.restoring = false;
      if (kept) this.take(state!, "\x1bc");
      else {
        // The log went past it meanwhile: draw the log, and take the
        // shadow's state once it reaches the sink.
        this.written = this.log.start + this.log.headSkip();
        if (state) {
          this.markDirty(true);
          this.ask(false);
        }
      }
    } else if (kept && this.written - state!.at <= REPARSE_LIMIT && (this.dirty || state!.at > this.written)) {
      this.take(state!, clean(state!.rows));
    } else if (this.dirty && state) {
      // Not yet as far as the sink (a flood goes on): ask again a little
      // later, so a long flood costs the page a question now and then.
      this.askLater(generation);
    }
    this.pump();
  }

  private askLater(generation: number): void {
    this.asking = true;
    setTimeout(() => {
      if (generation !== this.generation) return;
      this.asking = false;
      if (this.dirty) this.ask(false);
    }, ASK_AGAIN_MS);
  }

  private markDirty(dirty: boolean): void {
    if (dirty === this.dirty) return;
    this.dirty = dirty;
    this.onState?.();
  }

  private take(state: { at: number; text: string }, before: string): void {
    this.restores++;
    if (this.written >= 0 && state.at > this.written) this.skipped += state.at - this.written;
    this.written = state.at;
    this.restoreText = new TextEncoder().encode(before + state.text);
    this.dirty = false;
    this.onState?.();
  }

  // The stream position after the first line feed at or after `from`
  // (the log's end where none is kept).
  private lineEndFrom(from: number): number {
    for (let at = from; at < this.log.end; ) {
      const c = this.log.at(at, Infinity);
      const feed = c.indexOf(0x0a);
      if (feed >= 0) return at + feed + 1;
      at += c.length;
    }
    return this.log.end;
  }

  private copyOf(from: number, to: number): Uint8Array {
    const out = new Uint8Array(to - from);
    for (let at = from; at < to; ) {
      const c = this.log.at(at, to - at);
      out.set(c, at - from);
      at += c.length;
    }
    return out;
  }

  private waitForFrame(): void {
    this.waiting = true;
    const generation = this.generation;
    this.pacer.frame(() => {
      if (generation !== this.generation) return;
      this.waiting = false;
      this.pump();
    });
  }
}

// Which sessions keep a live xterm: the shown ones and the most recently
// shown of the rest, at most `limit` in all. `touch` marks a session shown
// now; `overLimit` names the live ones to park, least recently shown first,
// never a shown one.
export class LivePool {
  private order: string[] = []; // least recently shown first

  constructor(readonly limit = 10) {}

  touch(id: string): void {
    this.order = this.order.filter((x) => x !== id);
    this.order.push(id);
  }

  forget(id: string): void {
    this.order = this.order.filter((x) => x !== id);
  }

  overLimit(live: ReadonlySet<string>, shown: ReadonlySet<string>): string[] {
    const liveInOrder = this.order.filter((id) => live.has(id));
    for (const id of live) if (!liveInOrder.includes(id)) liveInOrder.unshift(id);
    let excess = liveInOrder.length - this.limit;
    const out: string[] = [];
    for (const id of liveInOrder) {
      if (excess <= 0) break;
      if (shown.has(id)) continue;
      out.push(id);
      excess--;
    }
    return out;
  }
}
