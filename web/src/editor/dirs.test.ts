import { describe, expect, it } from "vitest";
import { crumbs, dirRows, joinPath, treePaths } from "./model";

describe("the folder browser", () => {
  it.each([
    ["", [{ name: "project", path: "" }]],
    ["src", [{ name: "project", path: "" }, { name: "src", path: "src" }]],
    ["src/ui/", [{ name: "project", path: "" }, { name: "src", path: "src" }, { name: "ui", path: "src/ui" }]],
  ])("walks up from %j", (dir, want) => {
    expect(crumbs(dir)).toEqual(want);
  });

  it.each([
    ["", "a.ts", "a.ts"],
    ["src", "a.ts", "src/a.ts"],
    ["src/", "a.ts", "src/a.ts"],
  ])("joins %j and %j", (dir, name, want) => {
    expect(joinPath(dir, name)).toBe(want);
  });

  it("lists folders first, by name, marking what the git tree does not show", () => {
    const tree = treePaths(["src/a.ts", "src/lib/b.ts", "README.md"]);
    const rows = dirRows(
      "src",
      [{ name: "z.ts" }, { name: "a.ts" }, { name: "lib", dir: true }, { name: "build", dir: true }, { name: ".." }, { name: "" }],
      tree,
    );
    expect(rows).toEqual([
      { name: "build", path: "src/build", dir: true, listed: false },
      { name: "lib", path: "src/lib", dir: true, listed: true },
      { name: "a.ts", path: "src/a.ts", dir: false, listed: true },
      { name: "z.ts", path: "src/z.ts", dir: false, listed: false },
    ]);
  });
});
