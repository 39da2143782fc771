// A conversation of 10,000 messages (5,000 turns, 25,000 events) taken in,
// scrolled, and a 200 KB answer streamed at 50 updates a second after it,
// beside the same runs over a 100-message one (the floor, same window; the
// two scrolled by turns): the
// gaps between painted frames and the longest stretch the page was busy
// (`task`, all its work; `taskAt`, when it began, in ms since the page
// loaded; `longest`, the longest single update or scroll step in script
// alone). The events come in through the page's own event entry, as the
// native side sends them.
// Run by hand: npx vitest run --config bench/vitest.config.ts bench/chat.bench.ts
import { readFileSync } from "node:fs";
import { test } from "vitest";
import { type App, Key, startApp } from "../e2e/harness/app";
import { ATTRIBUTION, ATTRIBUTION_START, longTasks, record } from "./common";

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const PAGE = readFileSync(new URL("./chat-page.js", import.meta.url), "utf8");

const round = (o: Record<string, unknown>) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, typeof v === "number" ? Math.round(v * 10) / 10 : v]));

// Runs a page-side step and waits for what it leaves in `window.__chatDone`:
// on a busy machine a step outlasts a script's limit.
async function step(app: App, call: string): Promise<Record<string, unknown>> {
  await app.execute(call);
  return app.waitFor("the step's end", () => app.execute<Record<string, unknown> | null>("return window.__chatDone"), 300_000);
}

// Scroll passes over each conversation, the two taken by turns in the same
// page: what the machine does meanwhile falls on both, and each figure is
// read over all its passes' frames.
const SCROLLS = 3;

const chatOf = (id: string) => `Array.from(document.querySelectorAll('[data-session="${id}"] .chat-scroll')).find((e) => e.offsetParent !== null)`;

// Session `id`'s chat found in the palette, as the person would, ready to open.
async function find(app: App, id: string) {
  await app.click(".topbar .brand");
  await app.keys(Key.Control, "k");
  await app.type(".palette input", `chat of ${id}`);
  await app.waitForText(".palette [role=option]", id);
}

// Shows session `id`'s conversation.
async function show(app: App, id: string) {
  await find(app, id);
  await app.type(".palette input", Key.Enter);
  await app.waitFor(`${id}'s conversation shown`, () => app.execute<boolean>(`return !!${chatOf(id)}?.querySelector(".chat-row")`), 60_000);
}

// Sends a conversation of `n` messages at once, opens it, and waits until
// the page has taken all of it: the longest task from the send on (the
// events are taken in slices) and the first rows' markdown.
async function open(n: number, app: App, results: Record<string, unknown>, intake: Record<string, string[]>) {
  const id = `bench-${n}`;
  const last = await app.execute<string>("return window.__chatBench.make(arguments[0], arguments[1])", [id, n]);
  await app.execute(ATTRIBUTION_START);
  await app.execute("window.__chatBench.watchTasks()");
  await app.execute("window.__chatBench.send()");
  await find(app, id);
  await app.type(".palette input", Key.Enter);
  await app.waitForElement(`[data-session="${id}"] .chat-row`, 60_000);
  await step(app, `window.__chatBench.whenTaken(${JSON.stringify(id)}, ${JSON.stringify(last)})`);
  // Until the rows' markdown is in: thirty frames.
  await app.executeAsync("const done = arguments[0]; let f = 0; const t = () => (++f < 30 ? requestAnimationFrame(t) : done()); requestAnimationFrame(t);");
  results[`open ${n}`] = round(await app.execute("return window.__chatBench.tasksSeen()"));
  // What the longest stretches held, and every callback summed by kind.
  const held = await longTasks(app);
  const stretches = held.filter((l) => / ms: /.test(l));
  intake[`open ${n}`] = [...stretches.sort((a, b) => parseFloat(b.split(" ")[1]!) - parseFloat(a.split(" ")[1]!)).slice(0, 8), ...held.filter((l) => !/ ms: /.test(l)).slice(0, 16)];
}

interface Pass {
  gaps: number[];
  p50: number;
  longest: number;
  stepP50: number;
  task: number;
  taskAt: number;
  over: string;
  dom: number;
}

// One conversation's scroll passes as one set of figures: the frame gaps of
// all of them together, the worst of what is a worst, the middle step.
function pooled(passes: Pass[]) {
  const gaps = passes.flatMap((p) => p.gaps).sort((a, b) => a - b);
  const q = (x: number) => gaps[Math.min(gaps.length - 1, Math.floor(x * gaps.length))] ?? NaN;
  const worst = passes.reduce((w, p) => (p.task > w.task ? p : w), passes[0]!);
  const steps = passes.map((p) => p.stepP50).sort((a, b) => a - b);
  return round({
    p50: q(0.5),
    p95: q(0.95),
    maxGap: gaps[gaps.length - 1] ?? NaN,
    frames: gaps.length,
    longest: Math.max(...passes.map((p) => p.longest)),
    stepP50: steps[Math.floor(steps.length / 2)] ?? NaN,
    task: worst.task,
    taskAt: worst.taskAt,
    over: passes.map((p) => p.over).filter(Boolean).join(" "),
    dom: Math.max(...passes.map((p) => p.dom)),
    passP50: passes.map((p) => Math.round(p.p50 * 10) / 10).join(" "),
  });
}

// The answer streams at the end, where the person reads: the jump there
// from wherever the scroll left the view is a scroll of its own, made and
// painted before the stream is measured.
async function stream(n: number, app: App, results: Record<string, unknown>) {
  const id = `bench-${n}`;
  await show(app, id);
  await step(app, `window.__chatBench.toEnd(${JSON.stringify(id)})`);
  const { gaps: _, ...streamed } = await step(app, `window.__chatBench.measure("stream", ${JSON.stringify(id)})`);
  results[`stream after ${n}`] = round(streamed);
  // Whether the view followed the answer: looked at once the last of it is laid out.
  results[`followed ${n}`] = (await step(app, `window.__chatBench.settle(${JSON.stringify(id)})`)).atEnd;
  await app.screenshot(`streamed-${n}`);
}

test("chat at scale", async () => {
  for (let r = 1; r <= RUNS; r++) {
    const app = await startApp({ name: `bench-chat-${r}` });
    try {
      // Before the page's intake makes its first task.
      await app.execute(ATTRIBUTION);
      await app.execute(PAGE);
      const results: Record<string, unknown> = {};
      const intake: Record<string, string[]> = {};
      const sizes = [100, 10_000];
      for (const n of sizes) await open(n, app, results, intake);
      const passes: Record<number, Pass[]> = { 100: [], 10_000: [] };
      for (let pass = 0; pass < SCROLLS; pass++)
        for (const n of sizes) {
          const id = `bench-${n}`;
          await show(app, id);
          await step(app, `window.__chatBench.settle(${JSON.stringify(id)})`);
          passes[n]!.push((await step(app, `window.__chatBench.measure("scroll", ${JSON.stringify(id)})`)) as unknown as Pass);
        }
      for (const n of sizes) results[`scroll ${n}`] = pooled(passes[n]!);
      for (const n of sizes) await stream(n, app, results);
      console.table(results);
      const worst = Math.max(...Object.entries(results).filter(([k]) => /^(scroll|stream after) 10000$/.test(k)).map(([, v]) => (v as { task: number }).task));
      record("chat", { run: r, results, worstTaskAt10000: worst, intakeLongTasks: intake });
    } finally {
      await app.stop().catch((error: unknown) => console.warn(`bench-chat-${r}: ${String(error)}`));
    }
  }
});
