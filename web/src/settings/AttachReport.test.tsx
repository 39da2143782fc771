import { expect, test } from "vitest";
import { render } from "solid-js/web";
import { AttachReport } from "./CorvexCards";

// An attach report as the native side writes it: long sentences, drawn as
// lines in words, never as keys and JSON cut short.
const REPORT = {
  mode: "hybrid",
  mode_why: "Replace needs the project's consent, which it has not given.",
  mcp: { on: true, value: "Session", why: "The cor-vex MCP server is set for this session only, through its own settings file, so nothing in your Claude Code setup changes.", retry: false },
  hooks: { on: false, value: "Off", why: "cor-vex was not found, so its hooks cannot run.", retry: true },
  proxy: { on: false, value: "Not attributed", why: "The model proxy serves the whole instance; its tokens are not tied to this session." },
  drift: null,
};

test("the attach report reads as lines in words", () => {
  const root = document.createElement("div");
  const dispose = render(() => <AttachReport doc={{ value: REPORT }} empty="None." />, root);
  expect(root.querySelector("p")!.textContent).toBe("Mode: Hybrid: Replace needs the project's consent, which it has not given.");
  const lines = Array.from(root.querySelectorAll("[data-test=attach-line]"), (l) => [l.querySelector("strong")!.textContent, l.querySelector(".badge")!.textContent, l.querySelector(".grow")!.textContent]);
  expect(lines).toEqual([
    ["MCP server", "Session", REPORT.mcp.why],
    ["Hooks", "Off", `${REPORT.hooks.why} Starting the session again may change this.`],
    ["Model proxy", "Not attributed", REPORT.proxy.why],
  ]);
  // Whole sentences, no JSON.
  expect(root.textContent).not.toMatch(/[{}"]|…/);
  dispose();
});

test("no report, and a refused read", () => {
  const root = document.createElement("div");
  const dispose = render(() => <AttachReport doc={{ value: null }} empty="No attach report for this session." />, root);
  expect(root.textContent).toBe("No attach report for this session.");
  dispose();
  const again = render(() => <AttachReport doc={{ failed: "The session is gone." }} empty="None." />, root);
  expect(root.textContent).toBe("The session is gone.");
  again();
});
