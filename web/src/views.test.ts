// The page's layers as its imports keep them: a view imports bridge/, state/,
// ui/ and itself only, so views meet through state/ and never each other;
// bridge/, state/ and ui/ import no view and not the frame. Tests are left
// out: a test wires views together as the page's start (views.ts) does.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, normalize, relative } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = __dirname;
const SHARED = ["bridge", "state", "ui"];
// The frame and the page's styles are no views either; they sit below them.
const NOT_VIEWS = new Set([...SHARED, "styles", "shell"]);

interface Source {
  path: string; // from src/, with "/"
  text: string;
}

const isTest = (path: string) => /\.test\.tsx?$/.test(path);

// The folder (or root file) of src/ an import of `from` lands in, or null for
// a package. "../bridge" is the folder's index, "../views" the root file.
function folderOf(from: string, target: string, folders: ReadonlySet<string>): string | null {
  if (!target.startsWith(".")) return null;
  const to = normalize(join(dirname(from), target)).split(/[\\/]/);
  return to.length > 1 || folders.has(to[0]!) ? to[0]! : `./${to[0]}`;
}

// Every import that leaves its layer: "file -> folder (specifier)".
export function strayImports(sources: readonly Source[], views: ReadonlySet<string>): string[] {
  const out: string[] = [];
  const folders = new Set([...views, ...NOT_VIEWS]);
  for (const { path, text } of sources) {
    if (isTest(path)) continue;
    const own = path.split("/")[0]!;
    const allowed = views.has(own) ? [...SHARED, own] : SHARED.includes(own) ? SHARED : null;
    if (!allowed) continue;
    // The compiler's own reading: static and dynamic imports and re-exports,
    // never a specifier inside a comment or a string.
    for (const { fileName } of ts.preProcessFile(text, true, true).importedFiles) {
      const to = folderOf(path, fileName, folders);
      if (to !== null && !allowed.includes(to)) out.push(`${path} -> ${to} (${fileName})`);
    }
  }
  return out;
}

function sourcesUnder(dir: string): Source[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = join(dir, e.name);
    if (e.isDirectory()) return sourcesUnder(full);
    if (!/\.tsx?$/.test(e.name)) return [];
    return [{ path: relative(SRC, full).split(/[\\/]/).join("/"), text: readFileSync(full, "utf8") }];
  });
}

describe("the page's layers", () => {
  const views = new Set(["chat", "review", "editor", "settings"]);
  it.each([
    ["a view importing another view", "review/index.ts", `import { onMarked } from "../chat/marks";`, ["review/index.ts -> chat (../chat/marks)"]],
    ["a view loading another view's chunk", "settings/index.ts", `const V = lazy(() => import("../editor/Files"));`, ["settings/index.ts -> editor (../editor/Files)"]],
    ["a view passing on another view's names", "review/fork.ts", `export { promptsOf } from "../chat/history";`, ["review/fork.ts -> chat (../chat/history)"]],
    ["a nested file reaching another view", "chat/fixtures/a.ts", `import { x } from "../../review/model";`, ["chat/fixtures/a.ts -> review (../../review/model)"]],
    ["a view importing the page's start", "chat/a.ts", `import { startViews } from "../views";`, ["chat/a.ts -> ./views (../views)"]],
    ["a view importing the frame", "settings/a.tsx", `import { AgentsGuide } from "../shell/AgentsGuide";`, ["settings/a.tsx -> shell (../shell/AgentsGuide)"]],
    ["state importing a view", "state/a.ts", `import { chatOf } from "../chat/store";`, ["state/a.ts -> chat (../chat/store)"]],
    ["ui importing a view lazily", "ui/a.tsx", `void import("../chat/markdown");`, ["ui/a.tsx -> chat (../chat/markdown)"]],
    ["the bridge importing the frame", "bridge/a.ts", `import { x } from "../shell/menus";`, ["bridge/a.ts -> shell (../shell/menus)"]],
    ["a view importing shared folders, itself and packages", "chat/a.ts", `import { invoke } from "../bridge";\nimport { toast } from "../state/toasts";\nimport { ErrorLine } from "../ui/ErrorLine";\nimport { x } from "./model";\nimport { y } from ".";\nimport { createSignal } from "solid-js";`, []],
    ["a nested file importing its own view", "chat/fixtures/a.ts", `import { x } from "../reducer";\nimport type { AgentEvent } from "../../bridge";`, []],
    ["ui importing state and bridge", "ui/a.tsx", `import { toast } from "../state/toasts";\nimport { invoke } from "../bridge";`, []],
    ["an import written in a comment or a string", "review/a.ts", `// import { x } from "../chat/store";\nconst s = 'import("../chat/store")';`, []],
    ["a test wiring views together", "review/a.test.ts", `import { startChat } from "../chat";`, []],
  ])("%s", (_what, path, text, stray) => {
    expect(strayImports([{ path, text }], views)).toEqual(stray);
  });

  it("holds for every file of the page", () => {
    const folders = readdirSync(SRC, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name);
    const views = new Set(folders.filter((f) => !NOT_VIEWS.has(f)));
    // The views.ts list starts these; a folder missing here would go unchecked.
    expect([...views].sort()).toEqual(expect.arrayContaining(["chat", "editor", "hosts", "orchestrator", "review", "sessions", "settings", "team"]));
    expect(strayImports(sourcesUnder(SRC), views)).toEqual([]);
  });
});
