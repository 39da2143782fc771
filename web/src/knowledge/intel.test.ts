import { describe, expect, it } from "vitest";
import type { IntelCaps } from "../bridge/commands/gateway";
import { INTEL_QUERIES, figureText, intelCall, intelQuery, intelShown, intelUnavailable, projectPath } from "./intel";

// The pairs the native side lets through, with the argument names each takes.
const READING: Record<string, { actions: (string | null)[]; keys: string[] }> = {
  ctx_compose: { actions: [null], keys: ["task"] },
  ctx_search: { actions: ["semantic", "symbol"], keys: ["action", "query", "name", "path", "top_k", "max_results", "mode"] },
  ctx_callgraph: { actions: ["callers", "callees"], keys: ["action", "symbol", "file", "depth"] },
  ctx_graph: { actions: ["impact", "status"], keys: ["action", "path", "depth"] },
  ctx_index: { actions: ["status", "build"], keys: ["action"] },
  ctx_knowledge: { actions: ["timeline", "relations"], keys: ["action", "category", "key", "query"] },
  ctx_provider: { actions: ["list", "status", "configure", "query"], keys: ["action", "provider", "resource", "state", "query", "limit", "mode", "labels"] },
};

const caps = (over: Partial<IntelCaps> = {}): IntelCaps => ({
  service: true,
  local_read: true,
  version: "1.0.0",
  tools: null,
  knowledge: {},
  policies: false,
  policy_layers: false,
  providers: false,
  provider_check: false,
  ...over,
});

describe("the Intel pane's calls", () => {
  it("offers only reading pairs, each sending only the names its tool takes", () => {
    for (const q of INTEL_QUERIES) {
      const allowed = READING[q.tool];
      expect(allowed, q.id).toBeDefined();
      expect(allowed!.actions, q.id).toContain(q.action);
      const full = Object.fromEntries(q.fields.map((f) => [f.name, f.kind === "count" ? "3" : "x"]));
      const call = intelCall(q, full);
      if ("refused" in call) throw new Error(`${q.id}: ${call.refused}`);
      for (const k of Object.keys(call.args)) expect(allowed!.keys, `${q.id} sends ${k}`).toContain(k);
      if (q.action === null) expect(call.args).not.toHaveProperty("action");
    }
  });

  it.each([
    ["a required field left empty", "callers", { symbol: "  " }, "Give the symbol's name."],
    ["a count that is not a whole number", "callers", { symbol: "run", depth: "2.5" }, "Depth is a whole number from 1."],
    ["a count of zero", "semantic", { query: "cache", top_k: "0" }, "At most is a whole number from 1."],
  ])("refuses %s before asking", (_what, id, values, said) => {
    expect(intelCall(intelQuery(id), values)).toEqual({ refused: said });
  });

  it("trims what it sends, leaves empty optional fields out and sends counts as numbers", () => {
    expect(intelCall(intelQuery("callers"), { symbol: "  parse ", file: "", depth: "2" })).toEqual({ tool: "ctx_callgraph", args: { action: "callers", symbol: "parse", depth: 2 } });
    expect(intelCall(intelQuery("compose"), { task: " add a cache " })).toEqual({ tool: "ctx_compose", args: { task: "add a cache" } });
  });

  it("reads a data source's snapshot, never a live query", () => {
    const call = intelCall(intelQuery("provider-query"), { provider: "github", mode: "live" });
    expect(call).toEqual({ tool: "ctx_provider", args: { action: "query", provider: "github", mode: "snapshot" } });
  });

  it.each([
    ["the summary still unknown", undefined, undefined, null],
    ["a project on another computer", caps(), "build-box", "Intel reads projects on this computer through its Corvex; this project is on another computer."],
    ["no companion", caps({ service: false }), undefined, "Intel needs Corvex, which is not installed on this computer."],
    ["a tool list without the tool", caps({ tools: ["ctx_search"] }), undefined, "The Corvex on this computer does not offer “Who calls it”."],
    ["a tool list with the tool", caps({ tools: ["ctx_callgraph"] }), undefined, null],
    ["no tool list at all", caps({ tools: null }), undefined, null],
  ])("says when a read is not available: %s", (_what, c, host, said) => {
    expect(intelUnavailable(c, intelQuery("callers"), host)).toBe(said);
  });
});

describe("the Intel pane's answers", () => {
  const cwd = "/home/me/app";

  it("turns hits in the answer's text into places in the project, and other lines into sentences", () => {
    const shown = intelShown({ text: "src/cache.ts:12: export const TTL = 30;\n/home/me/app/src/a.ts:3:5 run\n/etc/passwd:1 root\n\n(3 matches in 3 files)\n", json: null }, cwd);
    expect(shown.groups[0]!.rows).toEqual([
      { label: "export const TTL = 30;", file: "src/cache.ts", line: 12, place: "src/cache.ts:12", detail: "" },
      { label: "run", file: "src/a.ts", line: 3, place: "src/a.ts:3", detail: "" },
      { label: "root", file: null, line: 1, place: "/etc/passwd:1", detail: "" },
    ]);
    expect(shown.lines).toEqual(["(3 matches in 3 files)"]);
  });

  it("lists a document's symbols with their places and the rest of each as its detail", () => {
    const shown = intelShown(
      {
        text: "",
        json: {
          contract: "x/1",
          symbol: "parse",
          callers: [
            { name: "load", file: "src/load.ts", line: 40, kind: "function", depth: 1 },
            { name: "main", path: "../outside.ts", line: 2 },
          ],
        },
      },
      cwd,
    );
    expect(shown.figures).toEqual([{ label: "Symbol", value: "parse" }]);
    expect(shown.groups).toEqual([
      {
        heading: "Callers",
        rows: [
          { label: "load", file: "src/load.ts", line: 40, place: "src/load.ts:40", detail: "kind function · depth 1" },
          { label: "main", file: null, line: 2, place: "../outside.ts:2", detail: "" },
        ],
      },
    ]);
  });

  it("gives a status document's figures with their units and dates, nested members under their parents' names", () => {
    const updated = "2026-12-20T10:00:00Z";
    const shown = intelShown(
      { text: "", json: { kind: "index.status", files_indexed: 12840, build_ms: 2500, index: { size_bytes: 3 * 1024 * 1024, stale: false, updated_at: updated, store: { kind: "sqlite" } } } },
      cwd,
    );
    expect(shown.figures).toEqual([
      { label: "Files indexed", value: "12,840" },
      { label: "Build", value: "2.5 s" },
      { label: "Index · size", value: "3.0 MB" },
      { label: "Index · stale", value: "no" },
      { label: "Index · updated at", value: new Date(updated).toLocaleString() },
    ]);
    expect(shown.groups).toEqual([]);
  });

  it("finds a row's place in a member of its own", () => {
    const shown = intelShown({ text: "", json: { symbols: [{ name: "Cache", kind: "class", location: { path: "src/cache.ts", line: 7 }, took_ms: 3 }] } }, cwd);
    expect(shown.groups[0]!.rows).toEqual([{ label: "Cache", file: "src/cache.ts", line: 7, place: "src/cache.ts:7", detail: "kind class · took 3 ms" }]);
  });

  it("reads a list answer, which comes as text only, as rows", () => {
    const shown = intelShown({ text: ' [{"title": "Cache decision", "at": "x"}, "plain"] ', json: null }, cwd);
    expect(shown.groups[0]!.rows.map((r) => [r.label, r.detail])).toEqual([
      ["Cache decision", "at x"],
      ["plain", ""],
    ]);
  });

  it("keeps a long text member as its lines", () => {
    const shown = intelShown({ text: "", json: { context: "First read src/cache.ts.\n\nThen the tests." } }, cwd);
    expect(shown.lines).toEqual(["First read src/cache.ts.", "Then the tests."]);
    expect(shown.figures).toEqual([]);
  });

  it.each([
    ["latency_ms", 40, "40 ms"],
    ["timeout_secs", 25, "25 s"],
    ["coverage_pct", 81.25, "81.25 %"],
    ["size", 512, "512 bytes"],
    ["ready", true, "yes"],
    ["count", 1234567, "1,234,567"],
    ["name", "main", "main"],
  ])("says %s = %s as %s", (key, value, said) => {
    expect(figureText(key, value)).toBe(said);
  });

  it.each([
    ["src/a.ts", "src/a.ts"],
    ["./src/a.ts", "src/a.ts"],
    ["/home/me/app/src/a.ts", "src/a.ts"],
    ["file:///home/me/app/b.rs", "b.rs"],
    ["/home/me/application/x.ts", null],
    ["src/../../x.ts", null],
  ])("opens %s in the project as %s", (raw, path) => {
    expect(projectPath(cwd, raw)).toBe(path);
  });
});
