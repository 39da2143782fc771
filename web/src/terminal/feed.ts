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
  write(data: Uint8Array): void;
}

export const LOG_LIMIT = 2 * 1024 * 1024;

export class ByteLog {
  private chunks: Uint8Array[] = [];
  private first = 0; // index in `chunks` of the oldest kept chunk
  start = 0; // stream position of the oldest kept byte
  end = 0; // stream position after the newest byte

  constructor(readonly limit = LOG_LIMIT) {}

  append(bytes: Uint8Array): void {
    if (bytes.length === 0) return;
    // The event's bytes may be a view into a larger batch: keep a copy.
    this.chunks.push(bytes.slice());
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

// One session's output and where it stands with its xterm.
export class TermFeed {
  readonly log: ByteLog;
  private sink: Sink | null = null;
  private written = 0; // stream position the sink has had up to
  private shown = false;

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
    return this.sink ? this.log.end - this.written : this.log.size;
  }

  push(bytes: Uint8Array): void {
    this.log.append(bytes);
    if (this.sink && this.shown) {
      this.sink.write(bytes);
      this.written = this.log.end;
    }
  }

  // A fresh sink (a new xterm): it gets what the log holds when shown.
  attach(sink: Sink): void {
    this.sink = sink;
    this.written = -1;
    if (this.shown) this.catchUp();
  }

  // The xterm was disposed (parked): only the log keeps the bytes.
  detach(): void {
    this.sink = null;
  }

  // Shows or hides. Showing writes what came while hidden; answers false
  // when the sink missed bytes the log no longer has (the caller then makes
  // a fresh sink, which replays the log).
  show(shown: boolean): boolean {
    this.shown = shown;
    if (!shown || !this.sink) return true;
    return this.catchUp();
  }

  private catchUp(): boolean {
    const sink = this.sink!;
    const chunks = this.written < 0 ? this.log.all() : this.log.since(this.written);
    if (!chunks) return false;
    for (const c of chunks) sink.write(c);
    this.written = this.log.end;
    return true;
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
