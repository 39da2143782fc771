// The page's side of the shadows' worker: one worker for every terminal,
// started with the first one whose log lets bytes go. Sizes are kept here
// until then, so a terminal that never fills its log costs nothing.
import type { Shadow } from "./feed";
import type { ShadowSnapshot } from "./shadow";

export type ShadowMessage =
  | { type: "resize"; id: string; at: number; cols: number; rows: number }
  | { type: "bytes"; id: string; at: number; bytes: Uint8Array }
  | { type: "snapshot"; id: string; req: number; at: number; bytes: Uint8Array }
  | { type: "close"; id: string };

export interface ShadowReply {
  req: number; // 0: no question answered
  state: ShadowSnapshot | null;
  // A buffer of bytes the worker has parsed, back for the next ones.
  spent?: ArrayBuffer;
}

let worker: Worker | null | undefined;
let nextReq = 1;
const waiting = new Map<number, (state: ShadowSnapshot | null) => void>();

// Buffers the dropped bytes are copied into and handed over, back from the
// worker once parsed: a flood's tens of megabytes would otherwise become
// garbage in the worker, which its collector frees only long after.
const POOL_LIMIT = 8 * 1024 * 1024;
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
  if (pooled + b.byteLength > POOL_LIMIT) return;
  pool.push(b);
  pooled += b.byteLength;
}

function theWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = new Worker(new URL("./shadow.worker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (e: MessageEvent<ShadowReply>) => {
      if (e.data.spent) giveBack(e.data.spent);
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
      pool = [];
      pooled = 0;
    };
  } catch {
    worker = null;
  }
  return worker;
}

export class WorkerShadow implements Shadow {
  private started = false;
  private sizes: { at: number; cols: number; rows: number }[] = [];

  constructor(private readonly id: string) {}

  dropped(bytes: Uint8Array, at: number): void {
    const w = this.start();
    if (!w) return;
    const buffer = bufferFor(bytes.length);
    const copy = new Uint8Array(buffer, 0, bytes.length);
    copy.set(bytes);
    w.postMessage({ type: "bytes", id: this.id, at, bytes: copy } satisfies ShadowMessage, [buffer]);
  }

  resized(cols: number, rows: number, at: number): void {
    if (!this.started) {
      // Of sizes at one position, the last is the one that holds.
      this.sizes = this.sizes.filter((s) => s.at !== at);
      this.sizes.push({ at, cols, rows });
      return;
    }
    worker?.postMessage({ type: "resize", id: this.id, at, cols, rows } satisfies ShadowMessage);
  }

  snapshot(ahead: Uint8Array, at: number): Promise<ShadowSnapshot | null> {
    const w = this.start();
    if (!w) return Promise.resolve(null);
    const req = nextReq++;
    return new Promise((done) => {
      waiting.set(req, done);
      // The caller's copy: handed over, not copied again.
      w.postMessage({ type: "snapshot", id: this.id, req, at, bytes: ahead } satisfies ShadowMessage, [ahead.buffer]);
    });
  }

  close(): void {
    if (this.started) worker?.postMessage({ type: "close", id: this.id } satisfies ShadowMessage);
    this.started = false;
  }

  private start(): Worker | null {
    const w = theWorker();
    if (!w || this.started) return w;
    this.started = true;
    for (const s of this.sizes) w.postMessage({ type: "resize", id: this.id, ...s } satisfies ShadowMessage);
    this.sizes = [];
    return w;
  }
}
