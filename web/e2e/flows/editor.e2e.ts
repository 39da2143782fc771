// The editor in the real window with the real TypeScript language server:
// open a file from the project's tree, see the server admitted and a type
// error reported, save through the companion, have the file changed
// underneath and resolve the conflict, and go to a definition in another file.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, startApp } from "../harness/app";

const GIT = ["-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid"];
const MAIN = 'import { helper } from "./util";\nhelper(1);\n';

function project(): string {
  const dir = join(mkdtempSync(join(tmpdir(), "corvex-e2e-")), "proj");
  execFileSync("git", ["init", "-q", "-b", "main", dir]);
  writeFileSync(join(dir, "tsconfig.json"), JSON.stringify({ compilerOptions: { strict: true, target: "es2020" } }));
  writeFileSync(join(dir, "main.ts"), MAIN);
  writeFileSync(join(dir, "util.ts"), "export function helper(n: number): number {\n  return n * 2;\n}\n");
  execFileSync("git", ["-C", dir, ...GIT, "add", "."]);
  execFileSync("git", ["-C", dir, ...GIT, "commit", "-qm", "first"]);
  return dir;
}

async function palette(app: App, what: string): Promise<void> {
  await app.click(".topbar .brand");
  await app.keys(Key.Control, "k");
  await app.type(".palette input", what);
  await app.waitForText(".palette [role=option]", what);
  await app.type(".palette input", Key.Enter);
}

test("edit, diagnose, save, resolve a conflict and go to a definition", async () => {
  const dir = project();
  const server = join(paths().source, "tests/peers/node_modules/typescript-language-server/lib/cli.mjs");
  const app = await startApp({ name: "editor", env: { SHELL: "/bin/bash" }, fakes: ["cor-vex"], programs: { "typescript-language-server": server } });
  try {
    await app.click("[data-testid=new-session]");
    await app.waitForElement("form[aria-label='New session']");
    await app.type("input[aria-label=Folder]", dir);
    await app.waitForText(".facts", "Git repository on main");
    await app.click("form[aria-label='New session'] button[type=submit]");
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

    // Ctrl+S saves through the companion.
    await app.keys(Key.Control, "s");
    await app.waitForText("[data-testid=editor-state]", "saved");
    expect(readFileSync(join(dir, "main.ts"), "utf8")).toContain('const x: number = "s";');

    // Changed underneath, then edited here: the save shows both and the person keeps theirs.
    writeFileSync(join(dir, "main.ts"), MAIN + "// changed outside\n");
    await app.type("[data-testid=editor] .cm-content", " // mine");
    await app.keys(Key.Control, "s");
    await app.waitForElement("[data-testid=conflict]");
    await app.screenshot("conflict");
    expect(readFileSync(join(dir, "main.ts"), "utf8")).toContain("changed outside");
    await app.click("[data-testid=conflict] button.primary");
    await app.waitForText("[data-testid=editor-state]", "saved");
    expect(readFileSync(join(dir, "main.ts"), "utf8")).toContain("// mine");

    // F12 on `helper` opens util.ts.
    await app.click("[data-testid=editor] .cm-content");
    await app.keys(Key.Control, Key.Home);
    await app.keys(Key.ArrowDown);
    await app.keys(Key.ArrowRight);
    await app.keys(Key.ArrowRight);
    await app.keys(Key.F12);
    await app.waitForText(".tab .tab-title", "util.ts", 60_000);
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  } finally {
    await app.stop();
    rmSync(join(dir, ".."), { recursive: true, force: true });
  }
});
