// Opening a 5 MB file and typing in it, beside its floor in the same run: the
// same typing in a small file, open in the same page, the two typed in by
// turns. Key → echo painted: from the key's event to the first frame after
// its character is in the editor's lines; frames counted all through each
// turn. The large file is typed in once its syntax is shown. Also whether
// the editor's code was loaded before the first file opened.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "vitest";
import { type App, Key, startApp } from "../e2e/harness/app";
import { ATTRIBUTION, ATTRIBUTION_START, MONITOR, frameFigures, longTasks, pooledFrames, ratio, record, stopFrames, webProcessMiB } from "./common";

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
// Keys typed in each file, in ROUNDS turns.
const KEYS = 60;
const ROUNDS = 3;
const GIT = ["-c", "user.name=bench", "-c", "user.email=bench@example.invalid"];

// Code, so the language mode parses it: the same lines in both files, so
// the floor differs only in its size (a line of more colours costs more to
// draw, whatever the file's size). The large one just under the editor's
// 5 MiB read limit, the small one a screen of lines.
function source(bytes: number): string {
  const lines: string[] = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    const line = `export function f${i}(a: number, b: string): string { return b.repeat(a) + "${i}"; }`;
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join("\n") + "\n";
}

function project(): string {
  const dir = join(mkdtempSync(join(tmpdir(), "corvex-bench-")), "proj");
  execFileSync("git", ["init", "-q", "-b", "main", dir]);
  writeFileSync(join(dir, "big.ts"), source(5_000_000));
  writeFileSync(join(dir, "small.ts"), source(3_400));
  execFileSync("git", ["-C", dir, ...GIT, "add", "."]);
  execFileSync("git", ["-C", dir, ...GIT, "commit", "-qm", "first"]);
  return dir;
}

// The editor's chunks the page has fetched or is told to: resource timing
// and the preload links the bundler adds in front of a lazy import.
const editorChunks = (app: App) =>
  app.execute<string[]>(
    `const names = [...performance.getEntriesByType("resource").map((e) => e.name), ...Array.from(document.querySelectorAll("link[rel=modulepreload], script[src]"), (l) => l.href || l.src)];
     return [...new Set(names.map((n) => n.split("/").pop()).filter((n) => /^(cm|codemirror|lsp)-/.test(n)))].sort();`,
  );

const shownEditor = `Array.from(document.querySelectorAll("[data-testid=editor]")).find((e) => e.offsetParent !== null)`;

async function open(app: App, file: string): Promise<number> {
  // From the project's tree, which the open file's tab hides.
  await app.execute(`Array.from(document.querySelectorAll(".tab .tab-title")).find((b) => b.textContent.startsWith("Files:")).click();`);
  await app.waitForElement(`.tree-row[data-path='${file}']`);
  await app.execute(`window.__opened = null; window.__clicked = performance.now();`);
  await app.click(`.tree-row[data-path='${file}']`);
  await app.waitFor(`${file} shown`, () =>
    app.execute<boolean>(
      `const ed = ${shownEditor};
       if (!ed || !document.querySelector(".tab.active .tab-title")?.textContent.includes(${JSON.stringify(file)}) || !ed.querySelector(".cm-line")) return false;
       if (window.__opened === null) { window.__opened = 0; requestAnimationFrame((t) => { window.__opened = t - window.__clicked; }); }
       return window.__opened > 0;`,
    ),
    120_000,
  );
  return app.execute<number>("return window.__opened");
}

// Back to an open file by its tab.
async function show(app: App, file: string): Promise<void> {
  await app.execute(`Array.from(document.querySelectorAll(".tab .tab-title")).find((b) => b.textContent === arguments[0]).click();`, [file]);
  await app.waitFor(`${file} shown again`, () =>
    app.execute<boolean>(`const ed = ${shownEditor}; return !!ed && ed.querySelector(".file-head .path")?.textContent === arguments[0] && !!ed.querySelector(".cm-line");`, [file]),
  );
}

// Until the page draws at its rate again (ten frames in a row, or some five
// seconds of frames at most).
const settled = (app: App) =>
  app.executeAsync(
    `const done = arguments[0]; let last = 0, calm = 0, n = 0;
     const tick = (t) => { calm = last && t - last < 25 ? calm + 1 : 0; last = t; if (calm >= 10 || ++n > 300) done(calm >= 10); else requestAnimationFrame(tick); };
     requestAnimationFrame(tick);`,
  );

// The shown editor's keys and echoes, watched once per editor: key → the
// first frame after its character is in the editor's lines.
const WATCH = `const ed = ${shownEditor};
  const content = ed.querySelector(".cm-content");
  if (!content.__watched) {
    content.__watched = true;
    content.addEventListener("keydown", () => { window.__k = performance.now(); }, true);
    // Pointer moves the editor heard (each may start its hover check).
    content.addEventListener("mousemove", () => { window.__moves++; });
    new MutationObserver(() => {
      if (window.__k === null) return;
      const k = window.__k; window.__k = null;
      requestAnimationFrame((t) => window.__lat.push(t - k));
    }).observe(content, { childList: true, subtree: true, characterData: true });
  }
  window.__lat = []; window.__k = null; window.__moves = 0;
  content.focus();`;

interface Round {
  latency: number[];
  frames: number[];
  // The page's clock's start (performance.timeOrigin), to name when a gap began.
  origin: number;
  longTasks: string[];
  moves: number;
}

// Types `keys` letters at the end of the shown file.
async function typeRound(app: App, keys: number): Promise<Round> {
  await app.execute(WATCH);
  // The caret to the end, and in view: a tab shown again shows its editor's
  // top, and scrolling a 5 MB file's end into view is not typing.
  await app.keys(Key.Control, Key.End);
  await settled(app);
  await app.execute("window.__lat = []; window.__k = null; window.__moves = 0;");
  await app.execute(MONITOR + ATTRIBUTION_START);
  const letters = "abcdefghij";
  for (let i = 0; i < keys; i++) {
    const before = await app.execute<number>("return window.__lat.length");
    await app.keys(letters[i % letters.length]!);
    await app.waitFor("the echo", async () => (await app.execute<number>("return window.__lat.length")) > before, 20_000);
  }
  const frames = await stopFrames(app);
  const long = await longTasks(app);
  return { latency: await app.execute<number[]>("return window.__lat"), frames, origin: await app.execute<number>("return performance.timeOrigin"), longTasks: long, moves: await app.execute<number>("return window.__moves") };
}

// One file's rounds as one set of figures: gaps only within a round (the
// switch to the other file between rounds is not typing).
function typingFigures(rounds: Round[]) {
  const each = rounds.map((r) => frameFigures(r.frames));
  const all = pooledFrames(rounds.map((r) => r.frames));
  const gaps = rounds.flatMap((r) => r.frames.slice(1).map((t, i) => t - r.frames[i]!));
  const keys = rounds.reduce((s, r) => s + r.latency.length, 0);
  return {
    latency: figures(rounds.flatMap((r) => r.latency)),
    frames: {
      frames: all.frames,
      fps: all.fps,
      maxGapMs: all.maxGapMs,
      // The longest gap of each round: one stray frame (a collection, the
      // compositor) shows in one round; a cost every key pays, in all.
      roundMaxGapsMs: each.map((f) => Math.round(f.maxGapMs)),
      p95GapMs: all.p95GapMs,
      // Frames that took two vsyncs or more, per key typed.
      missedPerKey: keys > 0 ? +(gaps.filter((g) => g > 25).length / keys).toFixed(2) : NaN,
    },
    longTasks: rounds.map((r) => r.longTasks),
    // When each gap over 40 ms (two vsyncs missed) began (wall clock, as longTasks
    // names its stretches) and how long it was: one without a busy stretch
    // beside it was the window's side, not the page's.
    longGaps: rounds.map((r) =>
      r.frames.slice(1).flatMap((t, i) => (t - r.frames[i]! > 40 ? [`${new Date(r.origin + r.frames[i]!).toISOString().slice(11, 23)} ${Math.round(t - r.frames[i]!)} ms`] : [])),
    ),
    // Pointer moves the editor heard while keys were typed, though nobody moved it.
    pointerMoves: rounds.reduce((s, r) => s + r.moves, 0),
  };
}

const middle = (l: number[]) => [...l].sort((a, b) => a - b)[Math.floor(l.length / 2)] ?? NaN;

function figures(l: number[]) {
  const s = [...l].sort((a, b) => a - b);
  const at = (q: number) => +(s[Math.min(s.length - 1, Math.floor(s.length * q))] ?? NaN).toFixed(1);
  return { median: at(0.5), p99: at(0.99), max: at(1), keys: s.length };
}

test("opening a 5 MB file and typing in it", async () => {
  const dir = project();
  try {
    for (let run = 1; run <= RUNS; run++) {
      const app = await startApp({ name: `bench-editor-${run}`, env: { SHELL: "/bin/bash" }, fakes: ["cor-vex"] });
      try {
        // Before the editor's code registers its callbacks.
        await app.execute(ATTRIBUTION);
        await app.click("[data-testid=new-session]");
        await app.waitForElement("form[aria-label='New session']");
        await app.type("input[aria-label=Folder]", dir);
        await app.waitForText("[data-testid=folder-facts]", "Git repository on main");
        await app.click("form[aria-label='New session'] button[type=submit]");
        await app.waitForElement("[data-testid^=session-row-]");
        await app.click(".topbar .brand");
        await app.keys(Key.Control, "k");
        await app.type(".palette input", "Files and search of this session's project");
        await app.waitForText(".palette [role=option]", "Files and search");
        await app.type(".palette input", Key.Enter);
        await app.waitForElement(".tree-row[data-path='small.ts']");
        const beforeOpen = await editorChunks(app);

        const smallOpenMs = await open(app, "small.ts");
        const afterOpen = await editorChunks(app);
        const memBefore = webProcessMiB(app);
        const bigOpenMs = await open(app, "big.ts");
        // Typed in with its syntax shown, as after the first pause in the typing.
        const syntaxMs = await app.waitFor("big.ts's syntax", () => app.execute<number | false>(`return !!${shownEditor}.querySelector(".cm-line span[class]") && performance.now() - window.__clicked`), 120_000);
        // Both files typed in by turns in the same page, the one typed first
        // swapped each run: what the machine does meanwhile falls on both.
        const order = run % 2 === 1 ? ["small.ts", "big.ts"] : ["big.ts", "small.ts"];
        // A few keys in each first, not counted: the page's first keys run
        // its typing code cold, whichever file takes them.
        for (const file of order) {
          await show(app, file);
          await typeRound(app, 5);
        }
        const rounds: Record<string, Round[]> = { "small.ts": [], "big.ts": [] };
        for (let r = 0; r < ROUNDS; r++)
          for (const file of order) {
            await show(app, file);
            rounds[file]!.push(await typeRound(app, KEYS / ROUNDS));
          }
        const floor = typingFigures(rounds["small.ts"]!);
        const big = typingFigures(rounds["big.ts"]!);
        record("editor-typing", {
          run,
          firstTyped: order[0],
          // The 5 MB file's figures over the small file's (frame time: the inverse of the rate).
          overFloor: {
            frameTime: ratio(floor.frames.fps, big.frames.fps),
            maxGap: ratio(big.frames.maxGapMs, floor.frames.maxGapMs),
            // The middle one of each file's turns' longest gaps: a cost every
            // key pays is in all turns, one stray frame in one.
            roundMaxGap: ratio(middle(big.frames.roundMaxGapsMs), middle(floor.frames.roundMaxGapsMs)),
            p95Gap: ratio(big.frames.p95GapMs, floor.frames.p95GapMs),
            echoMedian: ratio(big.latency.median, floor.latency.median),
            echoP99: ratio(big.latency.p99, floor.latency.p99),
            open: ratio(bigOpenMs, smallOpenMs),
          },
          bytes: statSync(join(dir, "big.ts")).size,
          editorChunksBeforeFirstFile: beforeOpen,
          editorChunksAfter: afterOpen,
          openMs: { big5MB: +bigOpenMs.toFixed(0), floorSmall: +smallOpenMs.toFixed(0) },
          typing5MB: big.latency,
          floorSmall: floor.latency,
          frames5MB: big.frames,
          framesSmall: floor.frames,
          syntaxShownMs5MB: Math.round(syntaxMs),
          // What each stretch of 50 ms or more the page was busy while typing held.
          longTasks: { big5MB: big.longTasks, floorSmall: floor.longTasks },
          longGaps: { big5MB: big.longGaps, floorSmall: floor.longGaps },
          pointerMovesWhileTyping: { big5MB: big.pointerMoves, floorSmall: floor.pointerMoves },
          webProcessMiB: { before: +memBefore.toFixed(0), with5MB: +webProcessMiB(app).toFixed(0) },
        });
      } finally {
        await app.stop();
      }
    }
  } finally {
    rmSync(join(dir, ".."), { recursive: true, force: true });
  }
});
