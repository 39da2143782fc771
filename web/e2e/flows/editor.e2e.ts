// The editor in the real window with the real TypeScript language server:
// open a file from the project's tree, see the server admitted and a type
// error reported, save through the companion, have the file changed
// underneath and resolve the conflict, and go to a definition in another file.
// Files it cannot show open as a panel that says why; a file changed on disk
// behind its tab is noticed when the window comes back; a Python file keeps
// its own indent; a large file gets its syntax late, and undo makes it clean.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, startApp } from "../harness/app";
import { newSession, palette } from "../harness/page";

const GIT = ["-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid"];
const MAIN = 'import { helper } from "./util";\nhelper(1);\n';
// Over the size past which the editor takes a file's syntax from a parse off the page.
const LARGE = Array.from({ length: 9000 }, (_, i) => `export function f${i}(a, b) { return b.repeat(a) + "${i}"; }`).join("\n") + "\n";

function project(): string {
  const dir = join(mkdtempSync(join(tmpdir(), "corvex-e2e-")), "proj");
  execFileSync("git", ["init", "-q", "-b", "main", dir]);
  writeFileSync(join(dir, "tsconfig.json"), JSON.stringify({ compilerOptions: { strict: true, target: "es2020" } }));
  writeFileSync(join(dir, "main.ts"), MAIN);
  writeFileSync(join(dir, "util.ts"), "export function helper(n: number): number {\n  return n * 2;\n}\n");
  writeFileSync(join(dir, "big.log"), Buffer.alloc(6 * 1024 * 1024, "a"));
  writeFileSync(join(dir, "logo.bin"), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 0, 1, 2, 0, 3]));
  writeFileSync(join(dir, "notes.md"), "first notes\n");
  writeFileSync(join(dir, "app.py"), "def f():\n    return 1\n");
  writeFileSync(join(dir, "large.mjs"), LARGE);
  writeFileSync(join(dir, ".gitignore"), "out/\n");
  mkdirSync(join(dir, "out"));
  writeFileSync(join(dir, "out", "built.txt"), "made by the build\n");
  execFileSync("git", ["-C", dir, ...GIT, "add", "."]);
  execFileSync("git", ["-C", dir, ...GIT, "commit", "-qm", "first"]);
  return dir;
}

// The shown tab's part of the page.
const SHOWN = ".tab-view:not([hidden])";

function showTab(app: App, title: string): Promise<unknown> {
  return app.execute(`Array.from(document.querySelectorAll(".tab .tab-title")).find((b) => b.textContent.startsWith(${JSON.stringify(title)})).click();`);
}

async function openFromTree(app: App, path: string): Promise<void> {
  await showTab(app, "Files:");
  await app.click(`${SHOWN} .tree-row[data-path='${path}']`);
}

test("edit, diagnose, save, resolve a conflict and go to a definition", async () => {
  const dir = project();
  const server = join(paths().source, "tests/peers/node_modules/typescript-language-server/lib/cli.mjs");
  const app = await startApp({ name: "editor", env: { SHELL: "/bin/bash" }, fakes: ["cor-vex"], programs: { "typescript-language-server": server }, report: true });
  const called = (name: string) => app.report().filter((l) => l.kind === "call" && l.name === name);
  try {
    await newSession(app, { folder: dir, facts: "Git repository on main" });
    await app.waitForElement("[data-testid^=session-row-]");
    await palette(app, "Files and search of this session's project");
    await app.click(".tree-row[data-path='main.ts']");
    await app.waitForElement("[data-testid=editor] .cm-content");
    await app.waitForText("[data-testid=lsp-state]", /TypeScript server ready/, 90_000);

    // A type error is reported by the server, inline and in the problems list.
    await app.click("[data-testid=editor] .cm-content");
    await app.keys(Key.Control, Key.End);
    await app.type("[data-testid=editor] .cm-content", 'const x: number = "s";');
    await app.waitForElement("[data-testid=editor] .cm-lintRange-error", 90_000);
    await app.screenshot("diagnostic");

    // Opened again from the tree while unsaved: the same editor, the edit still there.
    await openFromTree(app, "main.ts");
    await app.waitForText(`${SHOWN} [data-testid=editor-state]`, "unsaved");
    expect((await app.texts(`${SHOWN} [data-testid=editor] .cm-content`)).join("")).toContain('const x: number = "s";');
    expect(await app.find(`${SHOWN} [data-testid=editor] .cm-lintRange-error`)).not.toBeNull();
    await app.click(`${SHOWN} [data-testid=editor] .cm-content`);

    // Ctrl+S saves through the companion.
    await app.keys(Key.Control, "s");
    await app.waitForText("[data-testid=editor-state]", /^saved$/);
    expect(readFileSync(join(dir, "main.ts"), "utf8")).toContain('const x: number = "s";');

    // Changed underneath, then edited here: the save shows both and the person keeps theirs.
    writeFileSync(join(dir, "main.ts"), MAIN + "// changed outside\n");
    await app.type("[data-testid=editor] .cm-content", " // mine");
    await app.keys(Key.Control, "s");
    await app.waitForElement("[data-testid=conflict]");
    await app.screenshot("conflict");
    expect(readFileSync(join(dir, "main.ts"), "utf8")).toContain("changed outside");
    await app.click("[data-testid=conflict] button.primary");
    await app.waitForText("[data-testid=editor-state]", /^saved$/);
    expect(readFileSync(join(dir, "main.ts"), "utf8")).toContain("// mine");

    // F12 on `helper` opens util.ts.
    await app.click("[data-testid=editor] .cm-content");
    await app.keys(Key.Control, Key.Home);
    await app.keys(Key.ArrowDown);
    await app.keys(Key.ArrowRight);
    await app.keys(Key.ArrowRight);
    await app.keys(Key.F12);
    await app.waitForText(".tab .tab-title", "util.ts", 60_000);

    // Restarting the folder's servers stops them, then opens its files again.
    await showTab(app, "main.ts");
    const opens = called("lsp_open").length;
    await app.click(`${SHOWN} [data-testid=lsp-restart]`);
    await app.waitFor("the servers to be stopped and the files opened again", () => called("lsp_stop").length === 1 && called("lsp_open").length >= opens + 2);
    await app.waitForText(`${SHOWN} [data-testid=lsp-state]`, /TypeScript server ready/, 90_000);

    // An ignored folder the git tree leaves out: the folder browser lists it
    // through the companion and opens its file.
    await showTab(app, "Files:");
    expect(await app.find(`${SHOWN} .tree-row[data-path='out']`)).toBeNull();
    await app.click(`${SHOWN} [data-testid=browse-folders]`);
    await app.waitForText(`${SHOWN} [data-dir-path='out']`, /out\s*not in git/);
    await app.click(`${SHOWN} [data-dir-path='out']`);
    await app.click(`${SHOWN} [data-dir-path='out/built.txt']`);
    await app.waitForText(`${SHOWN} [data-testid=editor] .cm-content`, "made by the build");
    await showTab(app, "Files:");
    await app.click(`${SHOWN} [data-testid=browse-folders]`);

    // Too large and binary: a panel with the reason, no editor, nothing to save.
    for (const [name, kind, sentence] of [
      ["big.log", "too_large", "This file is 6.0 MiB; the editor opens files of up to 5 MiB."],
      ["logo.bin", "binary", "This file holds binary data, which the editor does not show."],
    ] as const) {
      await openFromTree(app, name);
      const panel = `${SHOWN} [data-testid=file-withheld][data-kind=${kind}]`;
      await app.waitForText(panel, sentence);
      const shown = await app.execute<{ editor: boolean; save: boolean; state: string; open: boolean }>(
        `const v = document.querySelector(arguments[0]).closest("[data-testid=editor]");
         const buttons = Array.from(v.querySelectorAll("button"), (b) => b.textContent.trim());
         return { editor: !!v.querySelector(".cm-editor"), save: buttons.includes("Save"), state: v.querySelector("[data-testid=editor-state]").textContent, open: buttons.includes("Open with the system's program") };`,
        [panel],
      );
      expect(shown, name).toEqual({ editor: false, save: false, state: "not shown", open: true });
    }
    await app.screenshot("too-large");

    // Changed on disk behind a clean tab: read again when the window comes back.
    const notes = join(dir, "notes.md");
    await openFromTree(app, "notes.md");
    await app.waitForText(`${SHOWN} [data-testid=editor] .cm-content`, "first notes");
    writeFileSync(notes, "second notes, longer\n");
    await app.execute("window.dispatchEvent(new Event('focus'))");
    await app.waitForText(`${SHOWN} [data-testid=editor] .cm-content`, "second notes, longer");
    // Behind a tab with edits: a banner, and Reload shows the file as it is.
    await app.click(`${SHOWN} [data-testid=editor] .cm-content`);
    await app.keys(Key.Control, Key.End);
    await app.type(`${SHOWN} [data-testid=editor] .cm-content`, " mine");
    await app.waitForText(`${SHOWN} [data-testid=editor-state]`, "unsaved");
    writeFileSync(notes, "third notes, from elsewhere\n");
    await app.execute("window.dispatchEvent(new Event('focus'))");
    await app.waitForText(`${SHOWN} [data-testid=stale]`, "This file changed on disk since it was opened here.");
    await app.screenshot("stale");
    await app.click(`${SHOWN} [data-testid=stale] button.primary`);
    await app.waitForText(`${SHOWN} [data-testid=editor] .cm-content`, "third notes, from elsewhere");
    await app.waitForText(`${SHOWN} [data-testid=editor-state]`, /^saved$/);
    expect(await app.find(`${SHOWN} [data-testid=stale]`)).toBeNull();
    expect(readFileSync(notes, "utf8")).toBe("third notes, from elsewhere\n");

    // A 4-space Python file gets 4 spaces on Enter after a colon, and keeps them on save.
    await openFromTree(app, "app.py");
    await app.waitForText(`${SHOWN} [data-testid=editor] .cm-content`, "def f():");
    await app.click(`${SHOWN} [data-testid=editor] .cm-content`);
    await app.keys(Key.Control, Key.Home);
    await app.keys(Key.End);
    await app.keys(Key.Enter);
    await app.keys("x");
    await app.keys(Key.Control, "s");
    await app.waitForText(`${SHOWN} [data-testid=editor-state]`, /^saved$/);
    expect(readFileSync(join(dir, "app.py"), "utf8")).toBe("def f():\n    x\n    return 1\n");

    // A large file opens as plain text and gets its syntax once parsed off
    // the page; an edit undone is no edit, and a save writes what is shown.
    await openFromTree(app, "large.mjs");
    await app.waitForText(`${SHOWN} [data-testid=editor] .cm-content`, "export function f0(a, b)");
    await app.waitFor("the large file's syntax", () => app.execute<boolean>(`return !!document.querySelector(${JSON.stringify(`${SHOWN} [data-testid=editor] .cm-line span[class^='ͼ']`)})`), 60_000);
    await app.click(`${SHOWN} [data-testid=editor] .cm-content`);
    await app.keys(Key.Control, Key.End);
    await app.keys("x");
    await app.waitForText(`${SHOWN} [data-testid=editor-state]`, "unsaved");
    await app.keys(Key.Control, "z");
    await app.waitForText(`${SHOWN} [data-testid=editor-state]`, /^saved$/);
    await app.keys("y");
    await app.waitForText(`${SHOWN} [data-testid=editor-state]`, "unsaved");
    await app.keys(Key.Control, "s");
    await app.waitForText(`${SHOWN} [data-testid=editor-state]`, /^saved$/);
    expect(readFileSync(join(dir, "large.mjs"), "utf8")).toBe(`${LARGE}y`);

    // Closing the folder's last open file stops its servers.
    const stops = called("lsp_stop").length;
    await app.execute(`for (const b of document.querySelectorAll(".tab button[aria-label^='Close ']")) if (/\\.(ts|py|md|log|bin|txt|mjs)$/.test(b.getAttribute("aria-label"))) b.click();`);
    await app.waitFor("the servers to stop", () => called("lsp_stop").length === stops + 1);
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  } finally {
    await app.stop();
    rmSync(join(dir, ".."), { recursive: true, force: true });
  }
});
