// Opening a 5 MB file and typing in it, beside its floor in the same run: the
// same typing in a small file. Key → echo painted: from the key's event to
// the first frame after its character is in the editor's lines; frames
// counted all through the typing. Also whether the editor's code was loaded
// before the first file opened.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "vitest";
import { type App, Key, startApp } from "../e2e/harness/app";
import { ATTRIBUTION, ATTRIBUTION_START, MONITOR, frameFigures, longTasks, ratio, record, stopFrames, webProcessMiB } from "./common";

const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const KEYS = 60;
const GIT = ["-c", "user.name=bench", "-c", "user.email=bench@example.invalid"];

// Just under the editor's 5 MiB read limit: code, so the language mode parses it.
function bigSource(): string {
  const lines: string[] = [];
  let size = 0;
  for (let i = 0; size < 5_000_000; i++) {
    const line = `export function f${i}(a: number, b: string): string { return b.repeat(a) + "${i}"; }`;
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join("\n") + "\n";
}

function project(): string {
  const dir = join(mkdtempSync(join(tmpdir(), "corvex-bench-")), "proj");
  execFileSync("git", ["init", "-q", "-b", "main", dir]);
  writeFileSync(join(dir, "big.ts"), bigSource());
  writeFileSync(join(dir, "small.ts"), Array.from({ length: 40 }, (_, i) => `export const v${i} = ${i};`).join("\n") + "\n");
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

// Types KEYS letters at the end of the shown file: the language mode has
// to have parsed up to there.
async function typing(app: App): Promise<{ latency: ReturnType<typeof figures>; frames: ReturnType<typeof frameFigures>; highlighted: boolean; longTasks: string[] }> {
  await app.execute(
    `const ed = ${shownEditor};
     const content = ed.querySelector(".cm-content");
     window.__lat = []; window.__k = null;
     content.addEventListener("keydown", () => { window.__k = performance.now(); }, true);
     new MutationObserver(() => {
       if (window.__k === null) return;
       const k = window.__k; window.__k = null;
       requestAnimationFrame((t) => window.__lat.push(t - k));
     }).observe(content, { childList: true, subtree: true, characterData: true });
     content.focus();`,
  );
  await app.keys(Key.Control, Key.End);
  await app.execute("window.__lat = []; window.__k = null;");
  await app.execute(MONITOR + ATTRIBUTION_START);
  const letters = "abcdefghij";
  for (let i = 0; i < KEYS; i++) {
    const before = await app.execute<number>("return window.__lat.length");
    await app.keys(letters[i % letters.length]!);
    await app.waitFor("the echo", async () => (await app.execute<number>("return window.__lat.length")) > before, 20_000);
  }
  const frames = frameFigures(await stopFrames(app));
  const long = await longTasks(app);
  // Whether the file's syntax was shown by the typing's end (a large file's comes once parsed).
  const highlighted = await app.execute<boolean>(`return !!${shownEditor}.querySelector(".cm-line span[class]")`);
  return { latency: figures(await app.execute<number[]>("return window.__lat")), frames, highlighted, longTasks: long };
}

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
        await app.waitForText(".facts", "Git repository on main");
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
        const floor = await typing(app);
        const memBefore = webProcessMiB(app);
        const bigOpenMs = await open(app, "big.ts");
        const big = await typing(app);
        record("editor-typing", {
          run,
          // The 5 MB file's figures over the small file's (frame time: the inverse of the rate).
          overFloor: {
            frameTime: ratio(floor.frames.fps, big.frames.fps),
            maxGap: ratio(big.frames.maxGapMs, floor.frames.maxGapMs),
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
          highlighted: { big5MB: big.highlighted, floorSmall: floor.highlighted },
          // What each stretch of 50 ms or more the page was busy while typing held.
          longTasks: { big5MB: big.longTasks, floorSmall: floor.longTasks },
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
