// A conversation of 10,000 items scrolled, and a 200 KB answer streamed at 50
// updates a second after it, beside the same runs over a 100-item one (the
// floor, same window): the gaps between painted frames and the longest
// stretch the page was busy (`task`, all its work; `taskAt`, when it began,
// in ms since the page loaded; `longest`, the longest single update or
// scroll step in script alone). The items come in through the page's own
// event entry, as the native side sends them.
// Run by hand: npx vitest run --config bench/vitest.config.ts bench/chat.bench.ts
import { readFileSync } from "node:fs";
import { test } from "vitest";
import { type App, Key, startApp } from "../e2e/harness/app";
import { record } from "./common";

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const PAGE = readFileSync(new URL("./chat-page.js", import.meta.url), "utf8");

const round = (o: Record<string, unknown>) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, typeof v === "number" ? Math.round(v * 10) / 10 : v]));

// Runs a page-side step and waits for what it leaves in `window.__chatDone`:
// on a busy machine a step outlasts a script's limit.
async function step(app: App, call: string): Promise<Record<string, unknown>> {
  await app.execute(call);
  return app.waitFor("the step's end", () => app.execute<Record<string, unknown> | null>("return window.__chatDone"), 300_000);
}

async function run(n: number, app: App, results: Record<string, unknown>) {
  const id = `bench-${n}`;
  await app.execute("window.__chatBench.fill(arguments[0], arguments[1])", [id, n]);
  await app.click(".topbar .brand");
  await app.keys(Key.Control, "k");
  await app.type(".palette input", `chat of ${id}`);
  await app.waitForText(".palette [role=option]", id);
  // Opening the conversation: its first rows and their markdown.
  await app.execute("window.__chatBench.watchTasks()");
  await app.type(".palette input", Key.Enter);
  await app.waitForElement(`[data-session="${id}"] .chat-row`, 60_000);
  // Until the rows' markdown is in: thirty frames.
  await app.executeAsync("const done = arguments[0]; let f = 0; const t = () => (++f < 30 ? requestAnimationFrame(t) : done()); requestAnimationFrame(t);");
  results[`open ${n}`] = round(await app.execute("return window.__chatBench.tasksSeen()"));
  results[`scroll ${n}`] = round(await step(app, `window.__chatBench.measure("scroll", ${JSON.stringify(id)})`));
  // The answer streams at the end, where the person reads: the jump there
  // from wherever the scroll left the view is a scroll of its own, made and
  // painted before the stream is measured.
  await step(app, `window.__chatBench.toEnd(${JSON.stringify(id)})`);
  results[`stream after ${n}`] = round(await step(app, `window.__chatBench.measure("stream", ${JSON.stringify(id)})`));
  // Whether the view followed the answer: looked at once the last of it is laid out.
  results[`followed ${n}`] = (await step(app, `window.__chatBench.settle(${JSON.stringify(id)})`)).atEnd;
  await app.screenshot(`streamed-${n}`);

}

test("chat at scale", async () => {
  for (let r = 1; r <= RUNS; r++) {
    const app = await startApp({ name: `bench-chat-${r}` });
    try {
      await app.execute(PAGE);
      const results: Record<string, unknown> = {};
      for (const n of [100, 10_000]) await run(n, app, results);
      console.table(results);
      const worst = Math.max(...Object.entries(results).filter(([k]) => /^(scroll|stream after) 10000$/.test(k)).map(([, v]) => (v as { task: number }).task));
      record("chat", { run: r, results, worstTaskAt10000: worst });
    } finally {
      await app.stop().catch((error: unknown) => console.warn(`bench-chat-${r}: ${String(error)}`));
    }
  }
});
