import { describe, expect, it } from "vitest";
import { answerPages, isSvg, savePath } from "./answerPage";

describe("answer pages", () => {
  it.each([
    ["a plain drawing", '<svg xmlns="http://www.w3.org/2000/svg"><rect/></svg>', true],
    ["a byte order mark, a declaration and a line break", '\uFEFF<?xml version="1.0"?>\n<svg viewBox="0 0 1 1"></svg>\n\n', true],
    ["a self-closed element", "<svg/>", true],
    ["a comment first", "<!-- x --><svg></svg>", false],
    ["svg followed by a letter", "<svgx></svgx>", false],
    ["never closed", "<svg><rect/>", false],
    ["a second declaration inside", "<svg><?xml x?></svg>", false],
    ["text after the drawing", "<svg></svg> and more", false],
  ])("%s: drawing %s", (_, text, want) => expect(isSvg(text)).toBe(want));

  it("finds whole documents and drawings in an answer, not snippets", () => {
    const doc = "<!doctype html>\n<html><head><title>Build  times</title></head><body><p>x</p></body></html>";
    const text = [
      "Here is the report:",
      "```html\n" + doc + "\n```",
      "A snippet stays code:",
      "```html\n<p>only a paragraph</p>\n```",
      "~~~svg\n<svg><circle r='2'/></svg>\n~~~",
      "```ts\nconst svg = '<svg></svg>';\n```",
    ].join("\n\n");
    expect(answerPages(text)).toEqual([
      { kind: "html", text: doc, title: "Build times" },
      { kind: "svg", text: "<svg><circle r='2'/></svg>", title: "Drawing" },
    ]);
  });

  it("offers to save beside the work, named after the title", () => {
    expect(savePath("/w/proj/", { kind: "html", text: "", title: "Build times: Q3" })).toBe("/w/proj/build-times-q3.html");
    expect(savePath("/w", { kind: "svg", text: "", title: "—" })).toBe("/w/answer-page.svg");
  });
});
