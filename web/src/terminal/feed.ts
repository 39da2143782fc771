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

export const LOG_LIMIT = 2 * 1024 * 1024;

export class ByteLog {
  private chunks: Uint8Array[] = [];
  private first = 0; // index in `chunks` of the oldest kept chunk
  start = 0; // stream position of the oldest kept byte
  end = 0; // stream position after the newest byte

  constructor(readonly limit = LOG_LIMIT) {}

  // Answers the chunk as kept, which is what the xterm should be handed too:
  // handing it the event's own view would pin the batch the log let go of.
  append(bytes: Uint8Array): Uint8Array {
    if (bytes.length === 0) return bytes;
    // The event's bytes are a view into their batch, which nobody changes
    // later. Kept as they are when they are most of it (a flood copied
    // would double what the page allocates); copied when the view would
    // pin a batch much larger than itself.
    const kept = bytes.byteLength * 2 >= bytes.buffer.byteLength ? bytes : bytes.slice();
    this.chunks.push(kept);
    this.end += bytes.length;
    while (this.end - this.start > this.limit && this.chunks.length - this.first > 1) {
      this.start += this.chunks[this.first]!.length;
      this.chunks[this.first] = EMPTY;
      this.first++;
    }
    if (this.first > 64 && this.first * 2 > this.chunks.length) {
      this.chunks = this.chunks.slice(this.first);
      this.first = 0;
    }
    return kept;
  }

  // The bytes from stream position `from` to the end, as the chunks they
  // came in (the first one cut); null when some of them were dropped.
  since(from: number): Uint8Array[] | null {
    if (from < this.start) return null;
    const out: Uint8Array[] = [];
    let at = this.start;
    for (let i = this.first; i < this.chunks.length; i++) {
      const c = this.chunks[i]!;
      const next = at + c.length;
      if (next > from) out.push(from > at ? c.subarray(from - at) : c);
      at = next;
    }
    return out;
  }

  // Everything kept, for a fresh xterm. A log cut at its front may begin
  // inside a UTF-8 sequence: its continuation bytes are skipped so the first
  // character is whole.
  all(): Uint8Array[] {
    const out = this.since(this.start) ?? [];
    if (this.start > 0 && out.length) {
      const head = out[0]!;
      let skip = 0;
      while (skip < head.length && skip < 3 && (head[skip]! & 0xc0) === 0x80) skip++;
      if (skip) out[0] = head.subarray(skip);
    }
    return out;
  }

  get size(): number {
    return this.end - this.start;
  }
}

const EMPTY = new Uint8Array(0);
// CAN: ends an escape sequence the skipped bytes cut in two, so the xterm
// reads the log's first bytes as they were meant.
const CANCEL = new Uint8Array([0x18]);

// One session's output and where it stands with its xterm.
// How far a shown xterm may fall behind its output (bytes handed over but
// not yet parsed) before the feed holds the rest in its log: a flood then
// costs the log's bound, not the flood's size, and the xterm catches up
// from the log once it has parsed what it had.
export const BACKLOG_HIGH = 4 * 1024 * 1024;
export const BACKLOG_LOW = 1024 * 1024;
// The most the xterm is handed in one write.
export const PIECE = 16 * 1024;

export class TermFeed {
  readonly log: ByteLog;
  private sink: Sink | null = null;
  private written = 0; // stream position the sink has had up to
  private shown = false;
  private backlog = 0; // bytes the sink has not acknowledged
  private held = false;
  private generation = 0; // a new sink's acknowledgements only count for it
  skipped = 0; // bytes a shown sink never got: it fell behind further than the log reaches

  constructor(limit = LOG_LIMIT) {
    this.log = new ByteLog(limit);
  }

  get live(): boolean {
    return this.sink !== null;
  }

  get visible(): boolean {
    return this.shown;
  }

  // Bytes the sink has not had yet.
  get behind(): number {
    return this.sink && this.written >= 0 ? this.log.end - this.written : this.log.size;
  }

  push(bytes: Uint8Array): void {
    const kept = this.log.append(bytes);
    if (this.sink && this.shown && !this.held) {
      this.hand(kept);
      this.written = this.log.end;
    }
  }

  // A fresh sink (a new xterm): it gets what the log holds when shown.
  attach(sink: Sink): void {
    this.sink = sink;
    this.written = -1;
    this.backlog = 0;
    this.held = false;
    this.generation++;
    if (this.shown) this.catchUp();
  }

  // The xterm was disposed (parked): only the log keeps the bytes.
  detach(): void {
    this.sink = null;
    this.generation++;
  }

  // Shows or hides. Showing writes what came while hidden; answers false
  // when the sink missed bytes the log no longer has (the caller then makes
  // a fresh sink, which replays the log).
  show(shown: boolean): boolean {
    this.shown = shown;
    if (!shown || !this.sink || this.held) return true;
    return this.catchUp();
  }

  private hand(bytes: Uint8Array): void {
    const sink = this.sink!;
    const generation = this.generation;
    this.backlog += bytes.length;
    // xterm looks at the clock between the pieces it was handed: a large one
    // parsed by code not yet compiled takes several frames' time at once.
    let at = 0;
    for (; bytes.length - at > PIECE; at += PIECE) sink.write(bytes.subarray(at, at + PIECE));
    sink.write(at ? bytes.subarray(at) : bytes, () => {
      if (generation !== this.generation) return;
      this.backlog -= bytes.length;
      if (this.held && this.backlog <= BACKLOG_LOW) {
        this.held = false;
        if (this.shown) this.catchUp(true);
      }
    });
    if (this.backlog >= BACKLOG_HIGH) this.held = true;
  }

  // `skip`: a sink that fell behind further than the log reaches goes on
  // from the log's start (a flood's middle is never drawn). The same xterm
  // keeps going rather than a fresh one replaying the log: each fresh one
  // costs a whole scrollback of new lines, several times in one flood.
  private catchUp(skip = false): boolean {
    let chunks = this.written < 0 ? this.log.all() : this.log.since(this.written);
    if (!chunks) {
      if (!skip) return false;
      this.skipped += this.log.start - this.written;
      chunks = [CANCEL, ...this.log.all()];
    }
    for (const c of chunks) {
      this.hand(c);
      if (this.held) {
        // Handed up to the end of this chunk; the rest waits for the acknowledgements.
        this.written = this.positionAfter(c, chunks);
        return true;
      }
    }
    this.written = this.log.end;
    return true;
  }

  // The stream position right after chunk `c` of `chunks` (which end at the log's end).
  private positionAfter(c: Uint8Array, chunks: Uint8Array[]): number {
    let after = this.log.end;
    for (let i = chunks.length - 1; i >= 0 && chunks[i] !== c; i--) after -= chunks[i]!.length;
    return after;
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
