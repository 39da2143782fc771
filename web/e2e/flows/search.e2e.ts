// Project search in the real window: a text search lists its hits grouped by
// file, and a hit opens the file with the caret on its line, also a second
// hit in a file already open; a symbol search opens its definition's line.
// Without the companion on PATH, a search says so in the page's sentence
// with the shell's text below it; a project folder moved away gives its
// sentence on "Read the tree again" and the tree is dropped.
import { execFileSync } from "node:child_process";
import { mkdtempSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, startApp } from "../harness/app";
import { newSession, palette } from "../harness/page";

const GIT = ["-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid"];

// Long enough that a hit near the end is far out of the first screen.
const filler = (n: number, from: number) => Array.from({ length: n }, (_, i) => `// line ${from + i}`);

function project(): string {
  const dir = join(mkdtempSync(join(tmpdir(), "corvex-e2e-")), "proj");
  execFileSync("git", ["init", "-q", "-b", "main", dir]);
  const big = [...filler(19, 1), "const early = needle(1);", ...filler(149, 21), "export const late = needle(2);", ...filler(30, 171)];
  writeFileSync(join(dir, "big.ts"), big.join("\n") + "\n");
  writeFileSync(join(dir, "util.ts"), "// helpers\n\nexport function needle(n: number): number {\n  return n;\n}\n");
  execFileSync("git", ["-C", dir, ...GIT, "add", "."]);
  execFileSync("git", ["-C", dir, ...GIT, "commit", "-qm", "first"]);
  return dir;
}

const showTab = (app: App, title: string) =>
  app.execute(`Array.from(document.querySelectorAll(".tab .tab-title")).find((b) => b.textContent.startsWith(${JSON.stringify(title)})).click();`);

// Every open file keeps its editor; the one shown is the one that counts.
const caretLine = (app: App) =>
  app.execute<string | null>(
    `const shown = Array.from(document.querySelectorAll("[data-testid=editor]")).find((e) => e.offsetParent !== null);
     return shown?.querySelector(".cm-activeLine")?.textContent ?? null;`,
  );

async function search(app: App, mode: "text" | "symbol", query: string): Promise<void> {
  await app.execute(
    `const s = document.querySelector("select[aria-label='Search by']"); s.value = ${JSON.stringify(mode)}; s.dispatchEvent(new Event('change', { bubbles: true }));
     const i = document.querySelector("input[aria-label=Search]"); i.value = ''; i.dispatchEvent(new Event('input', { bubbles: true }));`,
  );
  await app.type("input[aria-label=Search]", query);
  await app.type("input[aria-label=Search]", Key.Enter);
}

async function openFiles(app: App, dir: string): Promise<void> {
  await newSession(app, { folder: dir, facts: "Git repository on main" });
  await app.waitForElement("[data-testid^=session-row-]");
  await palette(app, "Files and search of this session's project");
  await app.waitForElement("[data-testid=files] input[aria-label=Search]");
}

test("search hits open their file at the line", async () => {
  const dir = project();
  const app = await startApp({ name: "search", env: { SHELL: "/bin/bash" }, fakes: ["cor-vex"] });
  try {
    await openFiles(app, dir);

    // Text: three hits in two files, grouped by file.
    await search(app, "text", "needle(");
    await app.waitForText(".search-results", "3 results in 2 files");
    const groups = await app.execute<[string, string[]][]>(
      `return Array.from(document.querySelectorAll(".search-file"), (f) => [f.querySelector("strong").textContent, Array.from(f.querySelectorAll(".hit .ln"), (l) => l.textContent)]);`,
    );
    expect(groups.sort()).toEqual([
      ["big.ts", ["20", "170"]],
      ["util.ts", ["3"]],
    ]);
    await app.screenshot("results");

    const hit = (file: string, line: number) =>
      app.execute(
        `const f = Array.from(document.querySelectorAll(".search-file")).find((g) => g.querySelector("strong").textContent === ${JSON.stringify(file)});
         Array.from(f.querySelectorAll(".hit")).find((h) => h.querySelector(".ln").textContent === ${JSON.stringify(String(line))}).click();`,
      );
    await hit("big.ts", 170);
    await app.waitForText(".tab .tab-title", "big.ts");
    expect(await app.waitFor("the caret on line 170", async () => ((await caretLine(app)) === "export const late = needle(2);" ? true : null))).toBe(true);
    await app.screenshot("opened");

    // Back to the results: another hit in the open file moves its caret.
    await showTab(app, "Files:");
    await hit("big.ts", 20);
    expect(await app.waitFor("the caret on line 20", async () => ((await caretLine(app)) === "const early = needle(1);" ? true : null))).toBe(true);

    // Symbol: the companion's definition of `needle`, opened at its line.
    const symbol = { status: 200, json: { result: { isError: false, content: [{ type: "text", text: "Found 1 symbol\n---\nutil.ts#needle@L3 (function, 3 lines)\n3| export function needle(n: number): number {\n4|   return n;\n5| }\n" }] } } };
    app.scenario("cor-vex", {
      service: { tools: { ctx_search: symbol } },
      cli: [{ args: ["call", "ctx_search"], match: "prefix", stdout: symbol.json.result.content[0]!.text }],
    });
    await showTab(app, "Files:");
    await search(app, "symbol", "needle");
    await app.waitForText(".search-results .badge", "function");
    await app.click(".search-results .hit");
    await app.waitForText(".tab .tab-title", "util.ts");
    expect(await app.waitFor("the caret on the definition", async () => ((await caretLine(app)) === "export function needle(n: number): number {" ? true : null))).toBe(true);
    await app.screenshot("symbol");
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  } finally {
    await app.stop();
    rmSync(join(dir, ".."), { recursive: true, force: true });
  }
});

test("without the companion a search says so, and a folder moved away drops its tree", async () => {
  const dir = project();
  const app = await startApp({ name: "search-alone", env: { SHELL: "/bin/bash" }, fakes: [] });
  try {
    await openFiles(app, dir);
    await app.waitForElement("[data-testid=files] .tree-row[data-path='util.ts']");

    await search(app, "text", "needle(");
    await app.waitForText("[data-testid=search-error] .error", "Search needs Corvex, which is not installed on this computer.");
    const said = await app.execute<[string, string]>(
      `const e = document.querySelector("[data-testid=search-error]"); return [e.querySelector(".error").textContent, e.querySelector(".error-detail")?.textContent ?? ""];`,
    );
    expect(said[0]).toBe("Search needs Corvex, which is not installed on this computer.");
    // The shell's own words stay, below the page's sentence.
    expect(said[1]).toMatch(/cor-vex/);
    expect(said[1]).not.toBe(said[0]);
    // The view says what still works, with a way to look again.
    await app.waitForText("[data-testid=files] [data-testid=companion-note] p.quiet", "the file tree and reading files still work");
    await app.screenshot("no-companion");

    renameSync(dir, `${dir}-moved`);
    await app.click("[data-testid=files] button[title='Read the tree again']");
    await app.waitForElement("[data-testid=files] [data-testid=tree-error] .error");
    const after = await app.execute<{ rows: number; count: string; failed: boolean }>(
      `return { rows: document.querySelectorAll("[data-testid=files] .tree-row").length, count: document.querySelector("[data-testid=files] .file-head .quiet").textContent, failed: !!document.querySelector("[data-testid=view-failed]") };`,
    );
    expect(after).toEqual({ rows: 0, count: "", failed: false });
    expect((await app.texts("[data-testid=files] [data-testid=tree-error] .error"))[0]).not.toBe("");
    await app.screenshot("moved");
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  } finally {
    await app.stop();
    rmSync(join(dir, ".."), { recursive: true, force: true });
  }
});
