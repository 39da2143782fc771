import { expect, it } from "vitest";
import { forEachDiagnostic } from "@codemirror/lint";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { startDiagnostics } from "./diagnostics";
import { languageServer } from "./lsp";
import { mountEditor } from "./cm";

// Typing before the server's diagnostics arrive: they are mapped from the
// text the server saw to the text shown, not dropped or thrown on.
it("shows a file's diagnostics inline after it was edited", async () => {
  const bridge = new RecordingBridge().on("lsp_open", { state: "ready", lang: "TypeScript" });
  setNative(bridge);
  startDiagnostics();
  const parent = document.createElement("div");
  document.body.appendChild(parent);
  const m = await mountEditor(parent, "main.ts", "a\nb\n", { readonly: false, onChange: () => {}, onSave: () => {}, extra: [languageServer({ cwd: "/p" }, "main.ts", () => {})] });
  await new Promise((r) => setTimeout(r, 50));
  m.view.dispatch({ changes: { from: m.view.state.doc.length, insert: "const x: number = 's';" } });
  await new Promise((r) => setTimeout(r, 700));
  expect(bridge.calls.map((c) => c.name)).toEqual(["lsp_open", "lsp_change"]);
  bridge.emit("lsp-diagnostics", { cwd: "/p", host: "", path: "main.ts", diagnostics: [{ line: 2, character: 6, end_line: 2, end_character: 7, severity: 1, message: "bad" }] });
  await new Promise((r) => setTimeout(r, 50));
  const found: string[] = [];
  forEachDiagnostic(m.view.state, (d) => found.push(d.message));
  expect(found).toEqual(["bad"]);
});
