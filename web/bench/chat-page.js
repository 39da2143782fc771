// The chat benchmark's page side, run in the window by bench/chat.bench.ts:
// conversations are filled and streamed through the page's own event entry,
// as if the native side had sent them.
(function () {
  const emit = (name, payload) => window.__corvexIpc.emit(name, payload);

  // Makes session `id`'s conversation of `messages` messages, by turns of
  // five events: a user message, an answer with markdown, a tool step's
  // start and end, the turn's end; `send` sends them. Made apart from the
  // sending, so the page's watched tasks hold none of the bench's own work.
  // Answers the last turn's question, which shows once the page has taken
  // them all.
  let made = [];
  function make(id, messages) {
    const env = (event) => ({ ws_session: id, agent_session_id: "c", agent: "claude", driver: "claude-stream", event, raw: null });
    const out = [];
    let i = 0;
    for (; 2 * i < messages; i++) {
      out.push(env({ type: "turn_start", prompt: `Question ${i}: what does line ${i} do?` }));
      out.push(env({ type: "message", text: `Line **${i}** adds \`x\` to the total.\n\n- one\n- two\n\n\`\`\`ts\nconst x = ${i};\n\`\`\``, thought: false }));
      out.push(env({ type: "tool_start", id: `t${i}a`, name: "Read", title: null, input: { file_path: `/w/src/f${i}.ts` } }));
      out.push(env({ type: "tool_end", id: `t${i}a`, name: "Read", ok: true, output: "const a = 1;\n".repeat(5) }));
      out.push(env({ type: "turn_end", summary: null, stop_reason: "end_turn" }));
    }
    made = out;
    return `Question ${i - 1}:`;
  }

  // Sends what `make` made, all in one task, as a resumed session's history comes.
  function send() {
    const out = made;
    made = [];
    for (const e of out) emit("agent-event", e);
  }

  // Keeps session `id`'s conversation at its end until `text` shows there:
  // the page has taken every event sent before it.
  function whenTaken(id, text) {
    window.__chatDone = null;
    const look = () => {
      const sc = document.querySelector(`[data-session="${id}"] .chat-scroll`);
      if (sc) {
        sc.scrollTop = sc.scrollHeight;
        sc.dispatchEvent(new Event("scroll"));
      }
      if (sc && sc.textContent.includes(text)) window.__chatDone = { taken: true };
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }

  // A watcher of the main thread. A timer asked for every turn comes back
  // only when the page is free again, so the longest wait between two turns
  // is the longest task (script, style, layout and paint together): WebKit
  // has no long-task entries of its own. `at` is when it began, in ms since
  // the page loaded; `over` lists every stretch over 40 ms as start+length,
  // from the watch's start.
  function watchTasks() {
    const w = (window.__tasks = { longest: 0, at: 0, on: true, over: [] });
    let last = performance.now();
    const from = last;
    const turn = () => {
      const now = performance.now();
      if (now - last > 40) w.over.push(`${Math.round(last - from)}+${Math.round(now - last)}`);
      if (now - last > w.longest) {
        w.longest = now - last;
        w.at = last;
      }
      last = now;
      if (w.on) setTimeout(turn, 0);
    };
    setTimeout(turn, 0);
  }
  function tasksSeen() {
    window.__tasks.on = false;
    return { task: window.__tasks.longest, taskAt: window.__tasks.at, over: window.__tasks.over.join(' ') };
  }

  // Scrolls session `id`'s conversation to its end and answers once a few
  // frames have been painted there.
  function toEnd(id) {
    const sc = document.querySelector(`[data-session="${id}"] .chat-scroll`);
    if (sc) {
      sc.scrollTop = sc.scrollHeight;
      sc.dispatchEvent(new Event("scroll"));
    }
    settle(id);
  }

  // Answers after ten painted frames whether session `id`'s conversation is at its end.
  function settle(id) {
    window.__chatDone = null;
    let frames = 0;
    const tick = () => {
      if (++frames < 10) return requestAnimationFrame(tick);
      const sc = document.querySelector(`[data-session="${id}"] .chat-scroll`);
      window.__chatDone = { atEnd: !!sc && sc.scrollHeight - sc.scrollTop - sc.clientHeight < 48 };
    };
    requestAnimationFrame(tick);
  }

  // Runs a scroll or a stream, one step per frame, and leaves its frame gaps
  // and the longest busy stretch in `window.__chatDone`; `stepP50` is the
  // median script of one step (a scroll step, an update taken in), which
  // tells the page's own work from the painting and compositing around it.
  function measure(kind, id) {
    window.__chatDone = null;
    const scroller = () => document.querySelector(`[data-session="${id}"] .chat-scroll`);
    const gaps = [];
    let worst = 0;
    const costs = [];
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
      emit("agent-event", env({ type: "turn_start", prompt: "Write a lot" }));
      // 50 updates a second.
      timer = setInterval(() => {
        const t0 = performance.now();
        emit("agent-event", env({ type: "message", text: text.slice(sent, sent + step), thought: false }));
        sent += step;
        costs.push(performance.now() - t0);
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
        // either end: each frame brings as many rows in at 100 messages as at
        // 10,000, so the short conversation is a floor for the same work.
        const max = el.scrollHeight - el.clientHeight;
        const next = el.scrollTop + 100 * dir;
        if (next <= 0 || next >= max) dir = -dir;
        el.scrollTop = Math.max(0, Math.min(max, next));
        el.dispatchEvent(new Event("scroll"));
        costs.push(performance.now() - t0);
        worst = Math.max(worst, performance.now() - t0);
      }
      const more = kind === "scroll" ? frame < 240 : sent < text.length || frame < 10;
      if (more) requestAnimationFrame(tick);
      else {
        clearInterval(timer);
        gaps.shift();
        const sorted = [...gaps].sort((a, b) => a - b);
        const p = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
        const cs = [...costs].sort((a, b) => a - b);
        window.__chatDone = { ...tasksSeen(), stepP50: cs[Math.floor(cs.length / 2)] ?? 0, tail: !!document.querySelector(`[data-session="${id}"] .chat-answer.streaming`), frames: gaps.length, gaps: gaps.map((g) => Math.round(g * 10) / 10), p50: p(0.5), p95: p(0.95), maxGap: sorted[sorted.length - 1], longest: worst, dom: document.querySelectorAll(`[data-session="${id}"] .chat-row`).length };
      }
    };
    watchTasks();
    requestAnimationFrame(tick);
  }

  window.__chatBench = { make, send, whenTaken, watchTasks, tasksSeen, toEnd, settle, measure };
})();
