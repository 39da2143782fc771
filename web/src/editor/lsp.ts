// The editor's language-server client: CodeMirror's LSP client speaks to a
// transport that stands for the server inside the page. Its messages become
// the app's lsp commands (open, change, close, hover) and the app's
// "lsp-diagnostics" become the server's publishDiagnostics, so hover and
// diagnostics work the same here and on hosts. Go to definition asks
// `lsp_definition` itself and opens the target in the editor's tabs.
import "../ui/idle";
import { LSPClient, type Transport, hoverTooltips, serverDiagnostics } from "@codemirror/lsp-client";
import { type Extension, Text } from "@codemirror/state";
import { EditorView, ViewPlugin, keymap } from "@codemirror/view";
import { invoke, sentenceOf } from "../bridge";
import type { LspDiagnostic, LspOpen } from "../bridge/commands/lsp";
import { toast } from "../state/toasts";
import { openOutsideLink } from "../ui/links";
import { sanitizeMarkup } from "../ui/sanitize";
import { onDiagnostics, placeKey, setAdmission } from "./diagnostics";
import { hookServers } from "./servers";

interface Where {
  cwd: string;
  host?: string;
}

const uriOf = (cwd: string, path: string) => `file://${encodeURI(`${cwd.replace(/\/+$/, "")}/${path}`)}`;

function pathOf(cwd: string, uri: string): string | null {
  const root = uriOf(cwd, "");
  return uri.startsWith(root) ? decodeURI(uri.slice(root.length)) : null;
}

// The page-side stand-in for a language server: answers the client's
// handshake itself and carries the rest through the app's commands.
export class CommandTransport implements Transport {
  private readonly handlers = new Set<(value: string) => void>();
  // Each open file's text as the server would hold it, and its admission.
  // Held as the editor's own kind of document: an edit finds its line and
  // makes the new text without reading or copying the rest of the file.
  private readonly docs = new Map<string, { text: Text; opened: Promise<LspOpen> }>();
  private stopDiagnostics: () => void;

  constructor(private readonly where: Where) {
    this.stopDiagnostics = onDiagnostics((key, list) => {
      const prefix = placeKey(where.cwd, "", where.host);
      if (!key.startsWith(prefix)) return;
      this.notify("textDocument/publishDiagnostics", { uri: uriOf(where.cwd, key.slice(prefix.length)), diagnostics: list.map(toLsp) });
    });
  }

  subscribe(h: (value: string) => void): void {
    this.handlers.add(h);
  }
  unsubscribe(h: (value: string) => void): void {
    this.handlers.delete(h);
  }
  close(): void {
    this.stopDiagnostics();
  }

  // After the folder's servers stopped: each open file is opened again with
  // the text it holds now, and its admission asked afresh.
  async reopen(): Promise<void> {
    await Promise.all(
      [...this.docs].map(async ([uri, doc]) => {
        const at = this.at(uri);
        if (!at) return;
        const opened = invoke("lsp_open", { ...at, text: doc.text.toString() }).then((a) => {
          setAdmission(placeKey(at.cwd, at.path, at.host), a);
          return a;
        });
        doc.opened = opened;
        await opened;
      }),
    );
  }

  private emit(message: unknown): void {
    const text = JSON.stringify(message);
    for (const h of this.handlers) h(text);
  }
  private notify(method: string, params: unknown): void {
    this.emit({ jsonrpc: "2.0", method, params });
  }
  private reply(id: number | string, result: unknown): void {
    this.emit({ jsonrpc: "2.0", id, result });
  }
  private fail(id: number | string, message: string, code = -32603): void {
    this.emit({ jsonrpc: "2.0", id, error: { code, message } });
  }

  send(message: string): void {
    const m = JSON.parse(message) as LspMessage;
    void this.handle(m).catch((error: unknown) => {
      if (m.id !== undefined) this.fail(m.id, sentenceOf(error));
      else console.warn(`language server message ${m.method}: ${sentenceOf(error)}`);
    });
  }

  private at(uri: string): { cwd: string; path: string; host?: string } | null {
    const path = pathOf(this.where.cwd, uri);
    return path === null ? null : { cwd: this.where.cwd, path, ...(this.where.host ? { host: this.where.host } : {}) };
  }

  async handle(m: LspMessage): Promise<void> {
    const { id, method } = m;
    // Every request and notification handled here is about one document.
    const params = m.params ?? { textDocument: { uri: "" } };
    switch (method) {
      case "initialize":
        // Changes come as edits (2, incremental), applied here to the file's
        // text: the client then never serialises a whole large file per edit.
        return this.reply(id!, { capabilities: { textDocumentSync: 2, hoverProvider: true, definitionProvider: true }, serverInfo: { name: "corvex" } });
      case "initialized":
      case "exit":
        return;
      case "shutdown":
        return this.reply(id!, null);
      case "textDocument/didOpen": {
        const at = this.at(params.textDocument.uri);
        if (!at) return;
        const opened = invoke("lsp_open", { ...at, text: params.textDocument.text ?? "" }).then((a) => {
          setAdmission(placeKey(at.cwd, at.path, at.host), a);
          return a;
        });
        this.docs.set(params.textDocument.uri, { text: textOf(params.textDocument.text ?? ""), opened });
        await opened;
        return;
      }
      case "textDocument/didChange": {
        const at = this.at(params.textDocument.uri);
        const doc = this.docs.get(params.textDocument.uri);
        if (!at || !doc) return;
        for (const c of params.contentChanges ?? []) doc.text = applyChange(doc.text, c);
        // Only a server that was started for the file hears its changes: with
        // none, a large file would cross to the native side on every edit.
        // The whole text is made only for it.
        const a = await doc.opened.catch(() => null);
        if (a?.state !== "ready" || this.docs.get(params.textDocument.uri) !== doc) return;
        await invoke("lsp_change", { ...at, text: doc.text.toString() });
        return;
      }
      case "textDocument/didClose": {
        const at = this.at(params.textDocument.uri);
        this.docs.delete(params.textDocument.uri);
        if (at) await invoke("lsp_close", at);
        return;
      }
      case "textDocument/hover": {
        const at = this.at(params.textDocument.uri);
        if (!at || !params.position) return this.reply(id!, null);
        const text = await invoke("lsp_hover", { ...at, line: params.position.line, character: params.position.character });
        return this.reply(id!, text ? { contents: { kind: "markdown", value: text } } : null);
      }
      default:
        if (id !== undefined) this.fail(id, `${method} is not offered here.`, -32601);
    }
  }
}

interface Position {
  line: number;
  character: number;
}

const textOf = (text: string) => Text.of(text.split("\n"));

// Where a position is in the text: a line past the text's end is its end, a
// column past its line's end is that line's end.
function offsetOf(text: Text, p: Position): number {
  if (p.line >= text.lines) return text.length;
  const line = text.line(p.line + 1);
  return line.from + Math.min(p.character, line.length);
}

// One change as the LSP client sends it: a range replaced, or the whole text.
export function applyChange(text: Text, c: { range?: { start: Position; end: Position }; text: string }): Text {
  if (!c.range) return textOf(c.text);
  const from = offsetOf(text, c.range.start);
  const to = Math.max(from, offsetOf(text, c.range.end));
  return text.replace(from, to, textOf(c.text));
}

// What the client sends that this transport reads.
interface LspMessage {
  id?: number | string;
  method?: string;
  params?: {
    textDocument: { uri: string; text?: string };
    contentChanges?: { range?: { start: Position; end: Position }; text: string }[];
    position?: Position;
  };
}

function toLsp(d: LspDiagnostic) {
  return {
    range: { start: { line: d.line, character: d.character }, end: { line: d.end_line, character: d.end_character } },
    severity: d.severity,
    message: d.message,
    ...(d.source ? { source: d.source } : {}),
  };
}

const clients = new Map<string, { client: LSPClient; transport: CommandTransport }>();
const clientKey = (where: { cwd: string; host?: string | undefined }) => `${where.host ?? ""}\u0000${where.cwd}`;

hookServers({
  drop: (where) => {
    const c = clients.get(clientKey(where));
    if (!c) return;
    clients.delete(clientKey(where));
    c.client.disconnect();
    c.transport.close();
  },
  reopen: async (where) => {
    await clients.get(clientKey(where))?.transport.reopen();
  },
});

function clientFor(where: Where): LSPClient {
  const key = clientKey(where);
  let c = clients.get(key);
  if (!c) {
    const transport = new CommandTransport(where);
    const client = new LSPClient({
      rootUri: uriOf(where.cwd, ""),
      timeout: 20_000,
      sanitizeHTML: sanitizeMarkup,
      extensions: [serverDiagnostics()],
    }).connect(transport);
    c = { client, transport };
    clients.set(key, c);
  }
  return c.client;
}

// The client's own workspace keeps one editor per file, as the editor's tabs
// do, and syncs each file's changes before every request.

// The editor extensions for one file: sync, hover, diagnostics, and F12 (or
// Ctrl+click's keyboard twin, Ctrl+B) to go to the definition.
export function languageServer(where: Where, path: string, open: (path: string, line: number) => void, languageId?: string): Extension {
  const client = clientFor(where);
  const goTo = (view: EditorView) => {
    const pos = view.state.selection.main.head;
    const line = view.state.doc.lineAt(pos);
    const character = utf16Column(line.text, pos - line.from);
    invoke("lsp_definition", { cwd: where.cwd, path, line: line.number - 1, character, ...(where.host ? { host: where.host } : {}) }).then(
      (d) => {
        if (d === null) toast.info("No definition was found here.");
        else if ("outside" in d) toast.info("The definition lies outside the project.");
        else open(d.path, d.line + 1);
      },
      (e: unknown) => toast.error(e),
    );
    return true;
  };
  return [
    client.plugin(uriOf(where.cwd, path), languageId),
    hoverTooltips(),
    tooltipLinks(where),
    keymap.of([
      { key: "F12", run: goTo },
      { key: "Mod-b", run: goTo },
    ]),
  ];
}

// Links in a hover or signature are the server's text: the app opens them,
// the page never follows them. Tooltips live in the editor's outer element,
// outside the content the editor's own handlers watch.
function tooltipLinks(where: Where): Extension {
  return ViewPlugin.define((view) => {
    const onClick = (e: MouseEvent) => {
      if (e.target instanceof Element && e.target.closest(".cm-tooltip")) openOutsideLink(e, where);
    };
    view.dom.addEventListener("click", onClick);
    return { destroy: () => view.dom.removeEventListener("click", onClick) };
  });
}

// CodeMirror counts columns in UTF-16 code units already; kept as a function
// so the conversion stays in one place.
function utf16Column(_text: string, offset: number): number {
  return offset;
}
