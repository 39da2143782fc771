// Every terminal's shadow (shadow.ts), off the page's thread: a flood's
// middle is parsed here while the page draws.
import "./workerWindow";
import { LocalShadow } from "./shadow";
import type { ShadowMessage, ShadowReply } from "./shadowClient";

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
      // together, once the last of the message's runs is parsed.
      let left = m.runs.length;
      for (const run of m.runs) {
        of(run.id).dropped(run.bytes, run.at, () => {
          if (--left) return;
          const spent = m.runs.map((r) => r.bytes.buffer as ArrayBuffer);
          (self as unknown as Worker).postMessage({ req: 0, state: null, spent } satisfies ShadowReply, spent);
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
