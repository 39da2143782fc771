// The page's side of the shadows' worker: one worker for every terminal,
// started with the first one whose log lets bytes go. Sizes are kept here
// until then, so a terminal that never fills its log costs nothing.
import type { Hold } from "../bridge";
import type { Shadow } from "./feed";
import type { ShadowSnapshot } from "./shadow";
import { RUN_LIMIT } from "./shadowRuns";

export { RUN_LIMIT };

// A run of one terminal's dropped bytes, from stream position `at`.
export interface ShadowBytes {
  id: string;
  at: number;
  bytes: Uint8Array;
}

export type ShadowMessage =
  | { type: "resize"; id: string; at: number; cols: number; rows: number }
  | { type: "bytes"; runs: ShadowBytes[] }
  | { type: "snapshot"; id: string; req: number; at: number; bytes: Uint8Array }
  | { type: "close"; id: string };

export interface ShadowReply {
  req: number; // 0: no question answered
  state: ShadowSnapshot | null;
  // Buffers of bytes the worker has parsed, back for the next ones, and how
  // many bytes they carried.
  spent?: ArrayBuffer[];
  parsed?: number;
}

// Dropped bytes wait up to GATHER_MS and go to the worker together, in
// buffers of at least GATHER_BLOCK: a message for each dropped chunk (some
// hundreds a second with a few terminals streaming behind the shown one),
// and a reply for each, kept the page's thread busy enough that a key's
// echo waited behind them. What waits is posted at once past
// GATHER_LIMIT, so a flood holds no more than that here.
export const GATHER_MS = 50;
export const GATHER_BLOCK = 64 * 1024;
export const GATHER_LIMIT = 1024 * 1024;

// The bytes handed to the worker and not back from it yet (what they
// carry, not the buffers' sizes: counted by buffer, a 2.2 MB chunk in its
// 4 MiB buffer held the page past its mark with half of that to parse). A flood outruns
// the worker's parsing (a hidden terminal's stream, a shown one's past its
// log), and what it has not parsed waits there, in memory: 1 GiB through one
// terminal grew the web process by about as much. Past `above` the page asks
// for no more (the batch's reply waits on `room()`, which holds the
// terminals back on the native side) until the worker is down to `below`.
// The worker parses about 50 MiB/s (it parses at once; through xterm's
// write queue it took 14-24), so `below` is still a twentieth of a second's
// work when the next batch is asked for. More only waited, with as much
// again pooled on the page: held at 16 MiB, a 256 MiB flood's peak was
// +130 MiB of web process and 1 GiB's +110, against +111 and +75 here; held
// at 8 MiB and parsing at once, a 64 MiB flood was no faster beside its floor.
export const HOLD_ABOVE = 4 * 1024 * 1024;
export const HOLD_BELOW = 2 * 1024 * 1024;
// While the person types, their echo comes first. A held reply holds every
// terminal's output, the typed one's too: the first key after the streams
// behind had filled the worker waited 250-700 ms for its echo, and the
// streams lost the time too. For TYPING_MS after a key the page holds only
// past TYPING_ABOVE, and a key lets a hold below it go at once; the native
// side slows the streams behind meanwhile, so the worker catches up.
export const TYPING_ABOVE = 16 * 1024 * 1024;
export const TYPING_MS = 1000;

export class Backlog {
  private held = 0;
  private opened: Promise<void> | null = null;
  private open: (() => void) | null = null;
  private typedAt = -Infinity;

  constructor(
    readonly above = HOLD_ABOVE,
    readonly below = HOLD_BELOW,
    readonly typingAbove = TYPING_ABOVE,
    private readonly now: () => number = () => performance.now(),
  ) {}

  get size(): number {
    return this.held;
  }

  sent(size: number): void {
    this.held += size;
  }

  back(size: number): void {
    this.held = Math.max(0, this.held - size);
    if (this.held <= (this.typing() ? this.typingAbove / 2 : this.below)) this.release();
  }

  // A key went to a terminal.
  typed(): void {
    this.typedAt = this.now();
    if (this.held < this.typingAbove) this.release();
  }

  private typing(): boolean {
    return this.now() - this.typedAt < TYPING_MS;
  }

  // The worker is gone: nothing waits in it any more.
  clear(): void {
    this.held = 0;
    this.release();
  }

  // Settles once there is room again; nothing while there is.
  room(): Promise<void> | undefined {
    if (this.opened) return this.opened;
    if (this.held < (this.typing() ? this.typingAbove : this.above)) return undefined;
    this.opened = new Promise((done) => (this.open = done));
    return this.opened;
  }

  private release(): void {
    const open = this.open;
    this.opened = null;
    this.open = null;
    open?.();
  }
}

const backlog = new Backlog();

// What the page waits for before it takes more terminal output (see Backlog).
export function shadowRoom(): Hold | undefined {
  const until = backlog.room();
  return until && { until };
}

// A key is on its way to a terminal: its echo must not wait for the worker.
export function keyTyped(): void {
  backlog.typed();
}

let worker: Worker | null | undefined;
let nextReq = 1;
const waiting = new Map<number, (state: ShadowSnapshot | null) => void>();

// Buffers the dropped bytes are copied into and handed over, back from the
// worker once parsed: a flood's tens of megabytes would otherwise become
// garbage in the worker, which its collector frees only long after.
// While the worker holds some, as much as it may hold (HOLD_ABOVE and what
// a batch brings past it), so every buffer of a flood that outruns it comes
// back to be used again; once it holds none, what a quiet stream needs.
const POOL_LIMIT = HOLD_ABOVE + 2 * GATHER_LIMIT;
const POOL_AT_REST = 2 * 1024 * 1024;
const SMALLEST = 4 * 1024;
let pool: ArrayBuffer[] = [];
let pooled = 0;

// Sized in powers of two, so a buffer fits the chunks of about its size
// that come after it and never holds more than twice what it carries.
function bufferFor(size: number): ArrayBuffer {
  let room = SMALLEST;
  while (room < size) room *= 2;
  const at = pool.findIndex((b) => b.byteLength === room);
  if (at < 0) return new ArrayBuffer(room);
  const b = pool[at]!;
  pool.splice(at, 1);
  pooled -= b.byteLength;
  return b;
}

function giveBack(b: ArrayBuffer): void {
  if (pooled + b.byteLength <= POOL_LIMIT) {
    pool.push(b);
    pooled += b.byteLength;
  }
  if (backlog.size > 0) return;
  while (pooled > POOL_AT_REST) pooled -= pool.pop()!.byteLength;
}

function theWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = new Worker(new URL("./shadow.worker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (e: MessageEvent<ShadowReply>) => {
      for (const b of e.data.spent ?? []) giveBack(b);
      if (e.data.parsed) backlog.back(e.data.parsed);
      if (!e.data.req) return;
      const done = waiting.get(e.data.req);
      waiting.delete(e.data.req);
      done?.(e.data.state);
    };
    worker.onerror = () => {
      // A worker that failed answers nothing more: what waits goes on without it.
      for (const done of waiting.values()) done(null);
      waiting.clear();
      worker?.terminate();
      worker = null;
      gathering.clear();
      backlog.clear();
      pool = [];
      pooled = 0;
    };
  } catch {
    worker = null;
  }
  return worker;
}

// One terminal's run of dropped bytes being gathered: `used` bytes of `buffer`, from `at`.
interface Run {
  id: string;
  at: number;
  buffer: ArrayBuffer;
  used: number;
}

// Gathers dropped bytes, each terminal's contiguous ones in one buffer, and
// posts them in one message when GATHER_MS has gone by since the first, or
// at once once GATHER_LIMIT bytes wait. `flush` posts what waits (before
// any other message, so the worker meets the bytes first).
export class Gatherer {
  private runs = new Map<string, Run>();
  private full: Run[] = [];
  private waiting = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly post: (message: ShadowMessage, transfer: Transferable[]) => void,
    private readonly buffer: (size: number) => ArrayBuffer = (size) => new ArrayBuffer(size),
  ) {}

  add(id: string, bytes: Uint8Array, at: number): void {
    if (!bytes.length) return;
    let run = this.runs.get(id);
    if (run && (run.at + run.used !== at || run.used + bytes.length > run.buffer.byteLength)) {
      this.full.push(run);
      run = undefined;
    }
    // One that fits no run goes in several, in order.
    for (let from = 0; from < bytes.length; ) {
      if (!run || run.used === run.buffer.byteLength) {
        if (run) this.full.push(run);
        const size = Math.min(Math.max(bytes.length - from, GATHER_BLOCK), RUN_LIMIT);
        run = { id, at: at + from, buffer: this.buffer(size), used: 0 };
        this.runs.set(id, run);
      }
      const n = Math.min(bytes.length - from, run.buffer.byteLength - run.used);
      new Uint8Array(run.buffer, run.used, n).set(bytes.subarray(from, from + n));
      run.used += n;
      from += n;
    }
    this.waiting += bytes.length;
    if (this.waiting >= GATHER_LIMIT) this.flush();
    else this.timer ??= setTimeout(() => this.flush(), GATHER_MS);
  }

  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (!this.waiting) return;
    // A terminal's full runs came before its open one.
    const runs = [...this.full, ...this.runs.values()].map((r) => ({ id: r.id, at: r.at, bytes: new Uint8Array(r.buffer, 0, r.used) }));
    this.full = [];
    this.runs.clear();
    this.waiting = 0;
    this.post({ type: "bytes", runs }, runs.map((r) => r.bytes.buffer as ArrayBuffer));
  }

  // Forgets what waits (the worker is gone).
  clear(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.full = [];
    this.runs.clear();
    this.waiting = 0;
  }
}

const gathering = new Gatherer((message, transfer) => {
  if (!worker) return;
  // Counted before they go: handed over, the buffers read as empty here.
  // Only a bytes message's buffers come back, once parsed.
  if (message.type === "bytes") backlog.sent(message.runs.reduce((n, r) => n + r.bytes.length, 0));
  worker.postMessage(message, transfer);
}, bufferFor);

// Any other message waits until the bytes before it have gone.
function send(message: ShadowMessage, transfer: Transferable[] = []): void {
  gathering.flush();
  worker?.postMessage(message, transfer);
}

// What a terminal's log lets go of before any terminal needed the worker
// waits here, up to this much, and goes to the worker once one does (a
// snapshot, or more than this): the worker's own thread, engine and
// parser cost the web process about 25 MiB, which five terminals that
// each printed a few thousand lines paid between them (16.8 MiB a terminal
// at 150 columns; 10.4 without the worker).
export const PENDING_LIMIT = 1024 * 1024;
const EMPTY = new Uint8Array(0);

export class WorkerShadow implements Shadow {
  private started = false;
  private sizes: { at: number; cols: number; rows: number }[] = [];
  private pending: { bytes: Uint8Array; at: number }[] = [];
  private pendingSize = 0;

  constructor(private readonly id: string) {}

  dropped(bytes: Uint8Array, at: number): void {
    if (!bytes.length) return;
    // The log's chunks are never changed once dropped: kept as they are.
    if (!this.started && worker === undefined && this.pendingSize + bytes.length <= PENDING_LIMIT) {
      this.pending.push({ bytes, at });
      this.pendingSize += bytes.length;
      return;
    }
    if (this.start()) gathering.add(this.id, bytes, at);
  }

  kept(at: number, max: number): Uint8Array {
    const pending = this.pending;
    let lo = 0;
    let hi = pending.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (pending[mid]!.at <= at) lo = mid;
      else hi = mid - 1;
    }
    const p = pending[lo];
    if (!p || at < p.at || at >= p.at + p.bytes.length) return EMPTY;
    return p.bytes.subarray(at - p.at, at - p.at + max);
  }

  live(): boolean {
    return this.started;
  }

  resized(cols: number, rows: number, at: number): void {
    if (!this.started) {
      // Of sizes at one position, the last is the one that holds.
      this.sizes = this.sizes.filter((s) => s.at !== at);
      this.sizes.push({ at, cols, rows });
      return;
    }
    send({ type: "resize", id: this.id, at, cols, rows });
  }

  snapshot(ahead: Uint8Array, at: number): Promise<ShadowSnapshot | null> {
    const w = this.start();
    if (!w) return Promise.resolve(null);
    const req = nextReq++;
    return new Promise((done) => {
      waiting.set(req, done);
      // The caller's copy: handed over, not copied again.
      send({ type: "snapshot", id: this.id, req, at, bytes: ahead }, [ahead.buffer]);
    });
  }

  close(): void {
    if (this.started) send({ type: "close", id: this.id });
    this.started = false;
    this.pending = [];
    this.pendingSize = 0;
  }

  private start(): Worker | null {
    const w = theWorker();
    if (!w || this.started) {
      if (!w) this.pending = [];
      return w;
    }
    this.started = true;
    for (const s of this.sizes) w.postMessage({ type: "resize", id: this.id, ...s } satisfies ShadowMessage);
    this.sizes = [];
    const pending = this.pending;
    this.pending = [];
    this.pendingSize = 0;
    for (const p of pending) gathering.add(this.id, p.bytes, p.at);
    return w;
  }
}
