// The sidebar's project buttons draw with what the page embeds: an SVG icon,
// or characters the embedded Latin fonts hold, never a glyph that falls back
// to a missing-glyph box.
import { afterEach, expect, it } from "vitest";
import { render } from "solid-js/web";
import { projectActions } from "../state/rowActions";
import { startMenus } from "../shell/menus";
import { Icon, isIconName } from "./Icon";

// The embedded Inter and JetBrains Mono Latin subsets.
const EMBEDDED = /^[\u0000-\u00ff\u0131\u0152\u0153\u02bb\u02bc\u02c6\u02da\u02dc\u2000-\u206f\u20ac\u2122\u2191\u2193\u2212\u2215]*$/;

afterEach(() => {
  document.body.innerHTML = "";
});

it("every project action's icon is drawn, not left to a fallback font", () => {
  const stop = startMenus(async () => {});
  const actions = projectActions({ root: "/p", name: "p" });
  expect(actions.map((a) => a.title)).toContain("Open in file manager");
  for (const a of actions) expect(isIconName(a.icon) || EMBEDDED.test(a.icon), `${a.title}: ${a.icon}`).toBe(true);
  stop();
});

it("an icon is an SVG that follows the text's colour", () => {
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Icon name="folder-open" />, root);
  const svg = root.querySelector("svg[data-icon=folder-open]")!;
  expect(svg.getAttribute("stroke")).toBe("currentColor");
  expect(svg.querySelector("path")!.getAttribute("d")).toMatch(/^M/);
  expect(root.textContent).toBe("");
  dispose();
});
