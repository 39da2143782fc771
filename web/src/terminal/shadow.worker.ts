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
    case "bytes":
      // Parsed, the buffer goes back to the page, which fills it again: a
      // flood's bytes then cost no garbage in either thread.
      of(m.id).dropped(m.bytes, m.at, () => {
        const spent: ShadowReply = { req: 0, state: null, spent: m.bytes.buffer as ArrayBuffer };
        (self as unknown as Worker).postMessage(spent, [spent.spent!]);
      });
      break;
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
