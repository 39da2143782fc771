import { describe, expect, it } from "vitest";
import { joinPath, mentions } from "./attach";

describe("mentions", () => {
  it.each([
    ["look at @src/a.ts and @README.md.", ["src/a.ts", "README.md"]],
    ["mail me@example.com", []],
    ["@./notes.txt twice @./notes.txt", ["./notes.txt"]],
    ["no mention", []],
  ])("%s", (text, found) => expect(mentions(text)).toEqual(found));

  it("joins a mention to the session's folder, keeping absolute and home paths", () => {
    expect(joinPath("/w/", "./src/a.ts")).toBe("/w/src/a.ts");
    expect(joinPath("/w", "/etc/x")).toBe("/etc/x");
    expect(joinPath("/w", "~/x")).toBe("~/x");
  });
});
