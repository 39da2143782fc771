import { Text } from "@codemirror/state";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { lsp, placeKey, startDiagnostics } from "./diagnostics";
import { CommandTransport, applyChange } from "./lsp";

afterEach(() => setNative(undefined));

function wire(bridge: RecordingBridge) {
  setNative(bridge);
  const t = new CommandTransport({ cwd: "/p" });
  const got: unknown[] = [];
  t.subscribe((m) => got.push(JSON.parse(m)));
  const flush = () => new Promise((r) => setTimeout(r, 0));
  return { t, got, flush, send: (m: unknown) => t.send(JSON.stringify(m)) };
}

describe("the page's stand-in for a language server", () => {
  it("answers the handshake itself, offering what the app's commands carry", async () => {
    const { got, flush, send } = wire(new RecordingBridge());
    send({ jsonrpc: "2.0", id: 1, method: "initialize", params: {} });
    await flush();
    expect(got[0]).toMatchObject({ id: 1, result: { capabilities: { textDocumentSync: 2, hoverProvider: true, definitionProvider: true } } });
  });

  it.each([
    ["an insertion", "ab\ncd\n", { start: { line: 1, character: 1 }, end: { line: 1, character: 1 } }, "X", "ab\ncXd\n"],
    ["a replacement across lines", "ab\ncd\nef", { start: { line: 0, character: 1 }, end: { line: 2, character: 1 } }, "-", "a-f"],
    ["a deletion at the end", "ab\ncd", { start: { line: 1, character: 0 }, end: { line: 1, character: 2 } }, "", "ab\n"],
    ["a column past its line's end", "ab\ncd", { start: { line: 0, character: 9 }, end: { line: 0, character: 9 } }, "!", "ab!\ncd"],
    ["a line past the text's end", "ab", { start: { line: 4, character: 0 }, end: { line: 4, character: 0 } }, "\nz", "ab\nz"],
    ["a replacement of the whole text", "ab\ncd", undefined, "new\ntext", "new\ntext"],
  ])("applies %s to the file's text", (_, text, range, insert, want) => expect(applyChange(Text.of(text.split("\n")), { ...(range ? { range } : {}), text: insert }).toString()).toBe(want));

  it("applies an edit far down a long file without walking the lines before it, and a reopen carries the edited text", async () => {
    // Typing in a large file with no server ready still reaches here after every pause.
    const bridge = new RecordingBridge().on("lsp_open", { state: "none", lang: null });
    const { t, flush, send } = wire(bridge);
    const lines = Array.from({ length: 50_000 }, (_, i) => `line ${i}`);
    send({ jsonrpc: "2.0", method: "textDocument/didOpen", params: { textDocument: { uri: "file:///p/big.ts", text: lines.join("\n") } } });
    await flush();
    const indexOf = vi.spyOn(String.prototype, "indexOf");
    const at = { line: 49_000, character: 4 };
    const handled = t.handle({ method: "textDocument/didChange", params: { textDocument: { uri: "file:///p/big.ts" }, contentChanges: [{ range: { start: at, end: at }, text: "!" }] } });
    const walked = indexOf.mock.calls.length;
    indexOf.mockRestore();
    await handled;
    expect(walked).toBeLessThan(100);
    expect(bridge.callsOf("lsp_change")).toEqual([]);
    await t.reopen();
    const reopened = bridge.callsOf("lsp_open").at(-1) as { text: string };
    lines[49_000] = "line! 49000";
    expect(reopened.text).toBe(lines.join("\n"));
  });

  it("sends a file's whole text after its edits, only while its server is ready", async () => {
    const bridge = new RecordingBridge().on("lsp_open", (a: { path: string }) => (a.path === "a.ts" ? { state: "ready", lang: "TypeScript" } : { state: "none", lang: null }));
    const { flush, send } = wire(bridge);
    const change = (uri: string, line: number, character: number, text: string) =>
      send({ jsonrpc: "2.0", method: "textDocument/didChange", params: { textDocument: { uri }, contentChanges: [{ range: { start: { line, character }, end: { line, character } }, text }] } });
    send({ jsonrpc: "2.0", method: "textDocument/didOpen", params: { textDocument: { uri: "file:///p/a.ts", text: "one\ntwo\n" } } });
    send({ jsonrpc: "2.0", method: "textDocument/didOpen", params: { textDocument: { uri: "file:///p/big.txt", text: "x".repeat(5000) } } });
    change("file:///p/a.ts", 1, 3, "!");
    change("file:///p/big.txt", 0, 0, "y");
    await flush();
    change("file:///p/a.ts", 0, 0, ">");
    await flush();
    expect(bridge.callsOf("lsp_change")).toEqual([
      { cwd: "/p", path: "a.ts", text: "one\ntwo!\n" },
      { cwd: "/p", path: "a.ts", text: ">one\ntwo!\n" },
    ]);
  });

  it("opens, changes and closes a document through the lsp commands, with paths inside the project", async () => {
    const bridge = new RecordingBridge().on("lsp_open", { state: "ready", lang: "TypeScript" });
    const { flush, send } = wire(bridge);
    send({ jsonrpc: "2.0", method: "textDocument/didOpen", params: { textDocument: { uri: "file:///p/src/a%20b.ts", text: "x" } } });
    send({ jsonrpc: "2.0", method: "textDocument/didChange", params: { textDocument: { uri: "file:///p/src/a%20b.ts" }, contentChanges: [{ text: "xy" }] } });
    send({ jsonrpc: "2.0", method: "textDocument/didOpen", params: { textDocument: { uri: "file:///elsewhere/z.ts", text: "z" } } });
    await flush();
    send({ jsonrpc: "2.0", method: "textDocument/didClose", params: { textDocument: { uri: "file:///p/src/a%20b.ts" } } });
    await flush();
    expect(bridge.calls.map((c) => [c.name, c.args])).toEqual([
      ["lsp_open", { cwd: "/p", path: "src/a b.ts", text: "x" }],
      ["lsp_change", { cwd: "/p", path: "src/a b.ts", text: "xy" }],
      ["lsp_close", { cwd: "/p", path: "src/a b.ts" }],
    ]);
    expect(lsp.admission[placeKey("/p", "src/a b.ts")]?.state).toBe("ready");
  });

  it("turns a hover's text into markdown contents, and no text into null", async () => {
    const bridge = new RecordingBridge().on("lsp_hover", (a: { line: number }) => (a.line === 0 ? "```ts\nconst a: 1\n```" : null));
    const { got, flush, send } = wire(bridge);
    send({ jsonrpc: "2.0", id: 5, method: "textDocument/hover", params: { textDocument: { uri: "file:///p/a.ts" }, position: { line: 0, character: 6 } } });
    send({ jsonrpc: "2.0", id: 6, method: "textDocument/hover", params: { textDocument: { uri: "file:///p/a.ts" }, position: { line: 3, character: 0 } } });
    await flush();
    expect(got).toEqual([
      { jsonrpc: "2.0", id: 5, result: { contents: { kind: "markdown", value: "```ts\nconst a: 1\n```" } } },
      { jsonrpc: "2.0", id: 6, result: null },
    ]);
  });

  it("passes the app's diagnostics on as the server's, for its own project only", async () => {
    const bridge = new RecordingBridge();
    const { got, flush } = wire(bridge);
    const stop = startDiagnostics();
    const d = { line: 1, character: 2, end_line: 1, end_character: 5, severity: 1, message: "Type 'string' is not assignable", source: "ts" };
    bridge.emit("lsp-diagnostics", { cwd: "/p", host: null, path: "a.ts", diagnostics: [d] });
    bridge.emit("lsp-diagnostics", { cwd: "/q", host: null, path: "a.ts", diagnostics: [d] });
    await flush();
    stop();
    expect(got).toEqual([
      {
        jsonrpc: "2.0",
        method: "textDocument/publishDiagnostics",
        params: { uri: "file:///p/a.ts", diagnostics: [{ range: { start: { line: 1, character: 2 }, end: { line: 1, character: 5 } }, severity: 1, message: "Type 'string' is not assignable", source: "ts" }] },
      },
    ]);
  });

  it("answers requests it does not carry with an error, never silence", async () => {
    const { got, flush, send } = wire(new RecordingBridge());
    send({ jsonrpc: "2.0", id: 9, method: "textDocument/completion", params: {} });
    await flush();
    expect(got[0]).toMatchObject({ id: 9, error: { code: -32601 } });
  });
});
