import { afterEach, describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { CodeFile } from "../bridge/commands/code";
import { FileView } from "./FileView";

afterEach(() => setNative(undefined));
// The fake side answers at once: one task's turn lets the view take it.
const settle = () => new Promise((r) => setTimeout(r, 0));

async function view(bridge: RecordingBridge, path: string) {
  setNative(bridge);
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <FileView tab={{ key: `file::/p:${path}`, kind: "file", title: path, data: { cwd: "/p", path } }} />, root);
  await settle();
  return { root, dispose: () => (dispose(), root.remove()) };
}

const buttons = (root: HTMLElement) => [...root.querySelectorAll("button")].map((b) => b.textContent!.trim());

describe("a file the editor cannot show", () => {
  it("says why, with the companion's note, offers the system's program and shows its refusal there", async () => {
    const refused: CodeFile = { path: ".env", abs: "/p/.env", mtime_ms: 1, size: 10, refused: true, note: "Secret files stay out of view." };
    const bridge = new RecordingBridge().on("code_read", refused).refuse("media_open", "This file is withheld.");
    const { root, dispose } = await view(bridge, ".env");
    const panel = root.querySelector("[data-testid=file-withheld]")!;
    expect(panel.getAttribute("data-kind")).toBe("refused");
    expect(panel.textContent).toContain("Corvex does not show this file");
    expect(root.querySelector("[data-testid=withheld-note]")!.textContent).toBe("Secret files stay out of view.");
    expect(buttons(root)).not.toContain("Save");
    expect(root.querySelector(".cm-editor")).toBeNull();
    [...panel.querySelectorAll("button")].find((b) => b.textContent === "Open with the system's program")!.click();
    await settle();
    expect(bridge.callsOf("media_open")).toEqual([{ cwd: "/p", path: "/p/.env", reveal: false }]);
    expect(panel.querySelector("[role=alert]")!.textContent).toBe("This file is withheld.");
    dispose();
  });

  it("a text with parts withheld opens read-only and says why", async () => {
    const withheld: CodeFile = { path: "a.ts", abs: "/p/a.ts", mtime_ms: 1, size: 4, text: "a…\n", hash: "h", via: "service", readonly: true, note: "Corvex shows this file with parts withheld, so it opens read-only." };
    const { root, dispose } = await view(new RecordingBridge().on("code_read", withheld), "a.ts");
    expect(root.querySelector("[data-testid=file-withheld]")).toBeNull();
    expect(root.querySelector("[data-testid=readonly-why]")!.textContent).toBe("Corvex shows this file with parts withheld, so it opens read-only.");
    expect(root.textContent).toContain("read-only");
    dispose();
  });
});
