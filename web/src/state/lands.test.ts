import { expect, it } from "vitest";
import { landingProject } from "./lands";

it.each([
  ["o/r", [{ name: "R" }, { name: "web" }], "R"],
  ["/home/me/src/web", [{ name: "app" }, { name: "web" }], "web"],
  ["g/sub/app.git", [{ name: "app" }, { name: "web" }], "app"],
  ["o/other", [{ name: "only" }], "only"],
  ["o/other", [{ name: "app" }, { name: "web" }], null],
  ["o/other", [], null],
])("finds the Landing project of %s", (repo, projects, name) => {
  expect(landingProject(repo, projects)).toBe(name);
});
