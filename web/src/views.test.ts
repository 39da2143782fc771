// The page's layers as its imports keep them: a view imports bridge/, state/,
// ui/ and itself only, so views meet through state/ and never each other;
// the shared layers stand in their order (bridge/ < state/ < ui/: the bridge
// imports neither of the others, state/ not ui/) and import no view and not
// the frame; the frame (shell/) imports the shared layers, the page's styles
// and itself. No file imports itself back through others, types included.
// Tests are left out: a test wires views together as the page's start
// (views.ts) does.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, normalize, relative } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const SRC = __dirname;
const SHARED = ["bridge", "state", "ui"];
// What each folder below the views may import besides itself.
const BELOW: Record<string, string[]> = {
  bridge: [],
  state: ["bridge"],
  ui: ["bridge", "state"],
  shell: [...SHARED, "styles"],
};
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
    const allowed = views.has(own) ? [...SHARED, own] : own in BELOW ? [...BELOW[own]!, own] : null;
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

// The file an import of `from` names, when it is one of `files`.
function fileOf(from: string, target: string, files: ReadonlySet<string>): string | null {
  if (!target.startsWith(".")) return null;
  const to = normalize(join(dirname(from), target)).split(/[\\/]/).join("/");
  for (const file of [to, `${to}.ts`, `${to}.tsx`, `${to}/index.ts`, `${to}/index.tsx`]) if (files.has(file)) return file;
  return null;
}

// Every file circle: the files that import each other round (strongly
// connected, more than one file), each sorted, in the order of their first file.
export function fileCircles(sources: readonly Source[]): string[][] {
  const kept = sources.filter((s) => !isTest(s.path));
  const files = new Set(kept.map((s) => s.path));
  const edges = new Map<string, string[]>();
  for (const { path, text } of kept) {
    const to = ts.preProcessFile(text, true, true).importedFiles.map((f) => fileOf(path, f.fileName, files));
    edges.set(path, [...new Set(to.filter((f): f is string => f !== null))].sort());
  }
  // Tarjan's components.
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const on = new Set<string>();
  const out: string[][] = [];
  const visit = (v: string) => {
    index.set(v, index.size);
    low.set(v, index.get(v)!);
    stack.push(v);
    on.add(v);
    for (const w of edges.get(v)!) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (on.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) !== index.get(v)) return;
    const circle: string[] = [];
    for (let w = stack.pop()!; ; w = stack.pop()!) {
      on.delete(w);
      circle.push(w);
      if (w === v) break;
    }
    if (circle.length > 1) out.push(circle.sort());
  };
  for (const file of [...files].sort()) if (!index.has(file)) visit(file);
  return out.sort((a, b) => a[0]!.localeCompare(b[0]!));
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
    ["the bridge importing state", "bridge/ask.ts", `import { toast } from "../state/toasts";`, ["bridge/ask.ts -> state (../state/toasts)"]],
    ["the bridge importing ui", "bridge/a.ts", `import type { Card } from "../ui/Card";`, ["bridge/a.ts -> ui (../ui/Card)"]],
    ["state importing ui", "state/a.ts", `import { ErrorLine } from "../ui/ErrorLine";`, ["state/a.ts -> ui (../ui/ErrorLine)"]],
    ["state importing the bridge, the bridge itself", "state/a.ts", `import { invoke } from "../bridge";\nimport { x } from "./b";`, []],
    ["the frame importing a view", "shell/menus.ts", `import { unsaved } from "../editor/store";`, ["shell/menus.ts -> editor (../editor/store)"]],
    ["the frame loading a view's chunk", "shell/a.tsx", `void import("../chat/markdown");`, ["shell/a.tsx -> chat (../chat/markdown)"]],
    ["the frame importing the page's start", "shell/a.tsx", `import { startViews } from "../views";`, ["shell/a.tsx -> ./views (../views)"]],
    ["the frame importing shared folders, styles and itself", "shell/App.tsx", `import { invoke } from "../bridge";\nimport { slots } from "../state/slots";\nimport { Card } from "../ui/Card";\nimport "../styles/app.css";\nimport { keys } from "./keys";`, []],
  ])("%s", (_what, path, text, stray) => {
    expect(strayImports([{ path, text }], views)).toEqual(stray);
  });

  it("holds for every file of the page", () => {
    const folders = readdirSync(SRC, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name);
    const views = new Set(folders.filter((f) => !NOT_VIEWS.has(f)));
    // The views.ts list starts these; a folder missing here would go unchecked.
    expect([...views].sort()).toEqual(expect.arrayContaining(["chat", "editor", "hosts", "orchestrator", "review", "sessions", "settings", "team"]));
    // The frame still reaches two views: the quit guard asks the editor for
    // unsaved files and the agents' guide renders with the chat's markdown.
    // They are to be passed in from the page's start; none may join them.
    expect(strayImports(sourcesUnder(SRC), views)).toEqual([
      "shell/AgentsGuide.tsx -> chat (../chat/markdown)",
      "shell/menus.ts -> editor (../editor/store)",
    ]);
  });
});

describe("the page's file circles", () => {
  const src = (files: Record<string, string>): Source[] => Object.entries(files).map(([path, text]) => ({ path, text }));
  it.each([
    ["two files importing each other's values", { "bridge/ask.ts": `import { toast } from "../state/toasts";`, "state/toasts.ts": `import { sentenceOf } from "../bridge/ask";` }, [["bridge/ask.ts", "state/toasts.ts"]]],
    ["a circle through a folder's index", {
      "bridge/index.ts": `export { asker } from "./ask";`,
      "bridge/ask.ts": `import { toast } from "../state/toasts";`,
      "state/toasts.ts": `import { sentenceOf } from "../bridge";`,
    }, [["bridge/ask.ts", "bridge/index.ts", "state/toasts.ts"]]],
    ["a circle of types only", { "chat/Items.tsx": `import { MediaStrip } from "./MessageMedia";`, "chat/MessageMedia.tsx": `import type { ItemContext } from "./Items";` }, [["chat/Items.tsx", "chat/MessageMedia.tsx"]]],
    ["a circle closed by a lazy import", { "orchestrator/sessionTools.ts": `const m = await import("./reminders");`, "orchestrator/reminders.ts": `import { deliver } from "./sessionTools";` }, [["orchestrator/reminders.ts", "orchestrator/sessionTools.ts"]]],
    ["a chain, a package, a stylesheet and a test", {
      "knowledge/KnowledgeView.tsx": `import { readIntel } from "./reads";\nimport "./knowledge.css";\nimport { createSignal } from "solid-js";`,
      "knowledge/reads.ts": `import { invoke } from "../bridge";`,
      "knowledge/reads.test.ts": `import { KnowledgeView } from "./KnowledgeView";`,
      "bridge/index.ts": `export const invoke = 1;`,
    }, []],
  ])("%s", (_what, files, circles) => {
    expect(fileCircles(src(files))).toEqual(circles);
  });

  it("holds for every file of the page", () => {
    expect(fileCircles(sourcesUnder(SRC))).toEqual([]);
  });
});
