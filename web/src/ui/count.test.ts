import { expect, test } from "vitest";
import { counted } from "./count";

test.each([
  [0, "file", undefined, "0 files"],
  [1, "file", undefined, "1 file"],
  [2, "path", undefined, "2 paths"],
  [1, "project stream", undefined, "1 project stream"],
  [3, "person", "people", "3 people"],
])("%i %s", (n, one, many, text) => {
  expect(counted(n, one, many)).toBe(text);
});
