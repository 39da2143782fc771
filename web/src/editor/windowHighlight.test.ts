import { typescriptLanguage } from "@codemirror/lang-javascript";
import { defaultHighlightStyle } from "@codemirror/language";
import { highlightTree } from "@lezer/highlight";
import { describe, expect, it } from "vitest";
import { windowOf } from "./windowHighlight";

const source =
  Array.from({ length: 4000 }, (_, i) => `export function f${i}(a: number, b: string): string { return b.repeat(a) + "${i}"; } // ${i}`).join("\n") +
  "\n/* a comment\n over lines */\nconst s = `a template\nover lines`;\n";
const tree = typescriptLanguage.parser.parse(source);

const spans = (t: typeof tree, from: number, to: number) => {
  const out: string[] = [];
  highlightTree(t, defaultHighlightStyle, (a, b, cls) => out.push(`${a}-${b} ${cls}`), from, to);
  return out;
};

describe("the highlighted part of a large file's tree", () => {
  // [case, from, to]
  it.each<[string, number, number]>([
    ["the start", 0, 3000],
    ["the middle, from inside a line", 200_003, 203_000],
    ["the end, a comment and a template over lines", source.length - 3000, source.length],
    ["a range cut inside the comment", source.indexOf("a comment") + 3, source.length - 5],
    ["all of it", 0, source.length],
  ])("colours %s as the whole tree does", (_name, from, to) => {
    const whole = spans(tree, from, to);
    expect(whole.length).toBeGreaterThan(2);
    expect(spans(windowOf(tree, from, to), from, to)).toEqual(whole);
  });

  it("holds what is on screen, not every statement before it", () => {
    const end = windowOf(tree, source.length - 3000, source.length);
    // The whole tree's top holds all 4000 statements in a row.
    expect(tree.topNode.getChildren("ExportDeclaration").length).toBe(4000);
    expect(end.topNode.getChildren("ExportDeclaration").length).toBeLessThan(100);
    expect(end.length).toBe(tree.length);
  });
});
