// Every stylesheet is global: a class that one view names after itself
// ("chat-…" in chat/) and another view defines again changes the first
// view's layout too. That once made the chat's scroller as tall as its
// content, so every row of a long conversation was in the page at once.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { expect, test } from "vitest";

const SRC = join(__dirname, "..");

function cssFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return cssFiles(p);
    return name.endsWith(".css") ? [p] : [];
  });
}

// The classes a stylesheet defines outright: selectors of one class alone
// (a state or pseudo-class after it allowed), not ones narrowed by others.
function definedClasses(css: string): Set<string> {
  const out = new Set<string>();
  const text = css.replace(/\/\*[\s\S]*?\*\//g, "");
  for (const m of text.matchAll(/([^{}]+)\{/g)) {
    const selectors = m[1]!.trim();
    if (selectors.startsWith("@")) continue;
    for (const sel of selectors.split(",")) {
      const c = /^\s*\.([A-Za-z0-9_-]+)(?::[a-z-]+)*\s*$/.exec(sel);
      if (c) out.add(c[1]!);
    }
  }
  return out;
}

test("the class reader finds each selector's leading class", () => {
  const found = definedClasses(`/* .not-this */ .a-b, .c:hover, .g > .d { x: 1 } @media (x) { .e { y: 2 } } div.f, .h.i { }`);
  expect([...found].sort()).toEqual(["a-b", "c", "e"]);
});

// The shared base (styles/) may lay out any view.
test("a class named after a view is defined by that view's stylesheets only", () => {
  const views = new Set(readdirSync(SRC).filter((n) => statSync(join(SRC, n)).isDirectory()));
  const strays: string[] = [];
  for (const file of cssFiles(SRC)) {
    const folder = relative(SRC, file).split(/[\\/]/)[0]!;
    if (folder === "styles") continue;
    for (const c of definedClasses(readFileSync(file, "utf8"))) {
      const owner = c.split("-")[0]!;
      if (c.includes("-") && views.has(owner) && owner !== folder) strays.push(`${relative(SRC, file)}: .${c}`);
    }
  }
  expect(strays).toEqual([]);
});
