// Every stylesheet is global once its view has loaded: a class that two
// views both style at the top level restyles the other view, depending on
// which loaded last. Shared classes live in styles/ or ui/.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";

const SRC = join(__dirname, "..");
const SHARED = new Set(["styles", "ui"]);

function sheets(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sheets(join(dir, e.name)) : e.name.endsWith(".css") ? [join(dir, e.name)] : [],
  );
}

// The classes a sheet styles on their own: selectors that are one class,
// optionally on an element and with a state (".a", "button.a:hover"), named
// with their element. A rule that reaches into
// another view's class with one of its own (".a .mine", ".a.mine") is a
// deliberate extension and is not counted.
export function leadingClasses(css: string): string[] {
  const out: string[] = [];
  const body = css.replace(/\/\*[\s\S]*?\*\//g, "");
  for (const rule of body.matchAll(/([^{}]+)\{/g)) {
    for (const sel of rule[1]!.split(",")) {
      const m = /^\s*([a-z]*\.[A-Za-z_][\w-]*)(?::{1,2}[\w-]+(?:\([^)]*\))?)*\s*$/.exec(sel);
      if (m) out.push(m[1]!);
    }
  }
  return out;
}

it("finds the classes a rule styles first", () => {
  expect(leadingClasses(".a { x: 1 }\n.b:hover, .c .d { y: 2 }\n.e.f { }\n@media (x) { .g { } }\n/* .h { } */\n.i:not(.j) { }\nbutton.k { }")).toEqual([".a", ".b", ".g", ".i", "button.k"]);
});

it("styles no class in two views", () => {
  const owners = new Map<string, Set<string>>();
  for (const file of sheets(SRC)) {
    const area = file.slice(SRC.length + 1).split(/[\\/]/)[0]!;
    if (SHARED.has(area)) continue;
    for (const c of leadingClasses(readFileSync(file, "utf8"))) {
      if (!owners.has(c)) owners.set(c, new Set());
      owners.get(c)!.add(area);
    }
  }
  const shared = [...owners].filter(([, areas]) => areas.size > 1).map(([c, areas]) => `${c}: ${[...areas].sort().join(", ")}`);
  expect(shared).toEqual([]);
});
