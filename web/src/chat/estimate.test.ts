import { expect, test } from "vitest";
import { textLines } from "./ChatView";

// The lines an answer's guessed height counts, against what the markdown draws.
test.each([
  ["", 0],
  ["One short line.", 1],
  ["x".repeat(91), 2],
  ["A paragraph.\n\nAnother one.", 2],
  ["Line **1** adds `x`.\n\n- one\n- two\n\n```ts\nconst x = 1;\n```", 4],
  ["~~~\n  indented code\n~~~\n", 1],
  ["   \n\t\n", 0],
])("%j draws %i lines", (text, lines) => {
  expect(textLines(text)).toBe(lines);
});
