// Every terminal's shadow (shadow.ts), off the page's thread: a flood's
// middle is parsed here while the page draws.
import "./workerWindow";
import { LocalShadow } from "./shadow";
import type { ShadowMessage, ShadowReply } from "./shadowClient";
import { RUN_LIMIT } from "./shadowRuns";

const shadows = new Map<string, LocalShadow>();

function of(id: string, cols = 100, rows = 30): LocalShadow {
  let s = shadows.get(id);
  if (!s) {
    s = new LocalShadow(cols, rows);
    shadows.set(id, s);
  }
  return s;
}

self.onmessage = (e: MessageEvent<ShadowMessage>) => {
  const m = e.data;
  switch (m.type) {
    case "resize":
      of(m.id).resized(m.cols, m.rows, m.at);
      break;
    case "bytes": {
      // Parsed, the buffers go back to the page, which fills them again: a
      // flood's bytes then cost no garbage in either thread. They go back
      // as soon as a run's worth is parsed (the page takes more output once
      // enough has come back), and the rest with the message's last run: a
      // few terminals' small runs cost one reply between them.
      let left = m.runs.length;
      let spent: ArrayBuffer[] = [];
      let parsed = 0;
      for (const run of m.runs) {
        of(run.id).dropped(run.bytes, run.at, () => {
          spent.push(run.bytes.buffer as ArrayBuffer);
          parsed += run.bytes.length;
          if (--left && parsed < RUN_LIMIT) return;
          (self as unknown as Worker).postMessage({ req: 0, state: null, spent, parsed } satisfies ShadowReply, spent);
          spent = [];
          parsed = 0;
        });
      }
      break;
    }
    case "snapshot":
      void of(m.id)
        .snapshot(m.bytes, m.at)
        .then((state) => {
          const reply: ShadowReply = { req: m.req, state };
          (self as unknown as Worker).postMessage(reply);
        });
      break;
    case "close":
      shadows.get(m.id)?.dispose();
      shadows.delete(m.id);
      break;
  }
};
