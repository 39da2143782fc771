// Chat benchmark (not a test): a conversation of 10,000 items scrolls, and a
// 200 KB answer streams at 50 updates a second, each measured by the gaps
// between painted frames and by the longest stretch the page was busy, next
// to the same runs over a 100-item conversation (the floor, same run).
// Columns: task, the longest stretch the page was busy (all its work), and
// taskAt, when it began (ms since the page loaded); longest, the longest
// single update or scroll step in script alone.
//
// Runs the built page (build/web, or CORVEX_WEB_BUILD) in WebKitGTK's
// MiniBrowser through WebKitWebDriver, with a stand-in native side
// (bench/stub.js), on the current DISPLAY:
//   DISPLAY=:99 node web/bench/chat.mjs
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, readFileSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { remote } from "webdriverio";

const here = fileURLToPath(new URL(".", import.meta.url));
const built = process.env.CORVEX_WEB_BUILD ?? join(here, "../../build/web");
const miniBrowser = process.env.MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
if (!existsSync(join(built, "index.html"))) throw new Error(`No built page in ${built}: build first.`);

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".svg": "image/svg+xml" };
const server = createServer((req, res) => {
  const url = new URL(req.url ?? "/", "http://x");
  if (url.pathname === "/stub.js") {
    res.writeHead(200, { "content-type": "text/javascript" });
    return res.end(readFileSync(join(here, "stub.js")));
  }
  const rel = normalize(url.pathname.replace(/^\/web\//, "")).replace(/^(\.\.[/\\])+/, "");
  const file = join(built, rel === "/" || rel === "." ? "index.html" : rel);
  if (!existsSync(file)) {
    res.writeHead(404);
    return res.end();
  }
  let body = readFileSync(file);
  if (file.endsWith("index.html")) body = Buffer.from(body.toString().replace("<script type=\"module\"", '<script src="/stub.js"></script><script type="module"'));
  res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
  res.end(body);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const port = server.address().port;
const driverPort = 4400 + Math.floor(Math.random() * 500);
const driver = spawn("WebKitWebDriver", [`--port=${driverPort}`], { stdio: "ignore" });

// Page side: fills session `id` with `n` items (a user message, an answer
// with markdown, a group of two tool steps, by turns).
function fill(id, n) {
  const env = (event) => ({ ws_session: id, agent_session_id: "c", agent: "claude", driver: "claude-stream", event, raw: null });
  const out = [];
  for (let i = 0; out.length < n; i++) {
    out.push(env({ type: "turn_start", prompt: `Question ${i}: what does line ${i} do?` }));
    out.push(env({ type: "message", text: `Line **${i}** adds \`x\` to the total.\n\n- one\n- two\n\n\`\`\`ts\nconst x = ${i};\n\`\`\``, thought: false }));
    out.push(env({ type: "tool_start", id: `t${i}a`, name: "Read", title: null, input: { file_path: `/w/src/f${i}.ts` } }));
    out.push(env({ type: "tool_end", id: `t${i}a`, name: "Read", ok: true, output: "const a = 1;\n".repeat(5) }));
    out.push(env({ type: "turn_end", summary: null, stop_reason: "end_turn" }));
  }
  for (const e of out) window.__emit("agent-event", e);
}

// Page side: a watcher of the main thread. A timer asked for every turn
// comes back only when the page is free again, so the longest wait between
// two turns is the longest task (script, style, layout and paint together):
// WebKit has no long-task entries of its own.
function installWatcher() {
  window.__watchTasks = () => {
    const w = (window.__tasks = { longest: 0, at: 0, on: true });
    let last = performance.now();
    const turn = () => {
      const now = performance.now();
      if (now - last > w.longest) {
        w.longest = now - last;
        w.at = last;
      }
      last = now;
      if (w.on) setTimeout(turn, 0);
    };
    setTimeout(turn, 0);
  };
  window.__tasksSeen = () => {
    window.__tasks.on = false;
    return window.__tasks.longest;
  };
  // When the longest stretch began, in ms since the page loaded: the engine
  // has busy stretches of its own (one every 30 s, longer as the page holds
  // more), which fall in whichever run is measured at that moment.
  window.__taskAt = () => window.__tasks.at;
}

// Page side: scrolls session `id`'s conversation to its end and answers
// once a few frames have been painted there.
function toEnd(id, done) {
  const sc = document.querySelector(`[data-session="${id}"] .chat-scroll`);
  if (sc) {
    sc.scrollTop = sc.scrollHeight;
    sc.dispatchEvent(new Event("scroll"));
  }
  let frames = 0;
  const tick = () => (++frames < 10 ? requestAnimationFrame(tick) : done());
  requestAnimationFrame(tick);
}

// Page side: runs `work` (called once per frame with the frame's number
// until it answers false) and reports frame gaps and the longest busy stretch.
function measure(kind, id, done) {
  const scroller = () => document.querySelector(`[data-session="${id}"] .chat-scroll`);
  const gaps = [];
  let worst = 0;
  let last = performance.now();
  let frame = 0;
  let dir = -1; // up first, from the end where a conversation opens
  // ~200 KB of an answer as agents write them: paragraphs, lists, code.
  const para = "The reducer keeps one state per session and applies each envelope in order, so the view only re-renders what changed. ".repeat(3);
  const chunk = `${para}\n\n- first point about \`state\`\n- second point\n\n\`\`\`ts\nconst total = items.reduce((a, b) => a + b, 0);\n\`\`\`\n\n`;
  const text = chunk.repeat(Math.ceil(200_000 / chunk.length));
  const step = Math.ceil(text.length / 500);
  let sent = 0;
  let timer = 0;
  const env = (event) => ({ ws_session: id, agent_session_id: "c", agent: "claude", driver: "acp", event, raw: null });
  if (kind === "stream") {
    window.__emit("agent-event", env({ type: "turn_start", prompt: "Write a lot" }));
    timer = setInterval(() => {
      const t0 = performance.now();
      window.__emit("agent-event", env({ type: "message", text: text.slice(sent, sent + step), thought: false }));
      sent += step;
      worst = Math.max(worst, performance.now() - t0);
      if (sent >= text.length) clearInterval(timer);
    }, 20);
  }
  const tick = () => {
    const now = performance.now();
    gaps.push(now - last);
    last = now;
    frame++;
    if (kind === "scroll") {
      const el = scroller();
      const t0 = performance.now();
      // The same steady sweep for both lengths, 100 px a frame, turning at
      // either end: each frame brings as many rows in at 100 items as at
      // 10,000, so the short conversation is a floor for the same work.
      const max = el.scrollHeight - el.clientHeight;
      const next = el.scrollTop + 100 * dir;
      if (next <= 0 || next >= max) dir = -dir;
      el.scrollTop = Math.max(0, Math.min(max, next));
      el.dispatchEvent(new Event("scroll"));
      worst = Math.max(worst, performance.now() - t0);
    }
    const more = kind === "scroll" ? frame < 240 : sent < text.length || frame < 10;
    if (more) requestAnimationFrame(tick);
    else {
      clearInterval(timer);
      gaps.shift();
      const sorted = [...gaps].sort((a, b) => a - b);
      const p = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
      done({ task: window.__tasksSeen(), taskAt: window.__taskAt(), tail: !!document.querySelector(`[data-session="${id}"] .chat-answer.streaming`), frames: gaps.length, p50: p(0.5), p95: p(0.95), maxGap: sorted[sorted.length - 1], longest: worst, dom: document.querySelectorAll(`[data-session="${id}"] .chat-row`).length });
    }
  };
  window.__watchTasks();
  requestAnimationFrame(tick);
}

const round = (o) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, typeof v === "number" ? Math.round(v * 10) / 10 : v]));

let browser;
try {
  // The driver is ready when it answers its status.
  for (let i = 0; i < 100; i++) {
    const up = await fetch(`http://127.0.0.1:${driverPort}/status`).then(() => true, () => false);
    if (up) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  browser = await remote({
    hostname: "127.0.0.1",
    port: driverPort,
    logLevel: "error",
    // A loaded machine paints slowly: the runs may take long.
    waitforTimeout: 60000,
    capabilities: {
      browserName: "MiniBrowser",
      "wdio:enforceWebDriverClassic": true,
      "webkitgtk:browserOptions": { binary: miniBrowser, args: ["--automation"] },
    },
  });
  await browser.setTimeout({ script: 300000 });
  await browser.setWindowSize(1280, 820);
  await browser.url(`http://127.0.0.1:${port}/web/index.html`);
  // The views listen once their code has come, a little after the first frame.
  await browser.waitUntil(() => browser.execute(() => document.documentElement.dataset.views === "started"), { timeout: 20000 });
  await browser.execute(installWatcher);
  const results = {};
  for (const n of [100, 10000]) {
    const id = `bench-${n}`;
    await browser.execute(fill, id, n);
    await browser.$("body").click();
    await browser.keys(["Control", "k"]);
    await browser.$(".palette input").setValue(`chat of ${id}`);
    // Opening the conversation: its first rows and their markdown.
    await browser.execute(() => window.__watchTasks());
    await browser.keys(["Enter"]);
    await browser.$(`[data-session="${id}"] .chat-row`).waitForExist({ timeout: 20000 });
    await browser.pause(500);
    results[`open ${n}`] = round({ task: await browser.execute(() => window.__tasksSeen()), taskAt: await browser.execute(() => window.__taskAt()) });
    results[`scroll ${n}`] = round(await browser.executeAsync(measure, "scroll", id));
    // The answer streams at the end, where the person reads: the jump there
    // from wherever the scroll left the view is a scroll of its own, made
    // and painted before the stream is measured.
    await browser.executeAsync(toEnd, id);
    results[`stream after ${n}`] = round(await browser.executeAsync(measure, "stream", id));
  }
  console.table(results);
  const floor = results["scroll 100"];
  const big = results["scroll 10000"];
  const worst = Math.max(...Object.entries(results).filter(([k]) => k.endsWith("10000")).map(([, r]) => r.task));
  console.log(`scroll p95 ${big.p95} ms vs floor ${floor.p95} ms; longest task at 10,000 items ${worst} ms (budget 50 ms)`);
} finally {
  if (browser) await browser.deleteSession().catch(() => {});
  await new Promise((r) => setTimeout(r, 200));
  driver.kill();
  server.close();
}
