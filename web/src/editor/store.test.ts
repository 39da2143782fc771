import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { CodeFile } from "../bridge/commands/code";
import { closeTab, openTab, showTab } from "../state/workbench";
import { attachText, checkOpenFiles, closeFile, files, keepMine, openFile, runSearch, save, statOf } from "./store";

const text = (path: string, body: string, mtime_ms = 1): CodeFile => ({ path, abs: `/p/${path}`, mtime_ms, size: body.length, text: body, hash: `h-${body}`, via: "direct", readonly: false });
type Stat = { path: string; exists: boolean; mtime_ms?: number; size?: number };

// A folder on "disk" the fake native side reads and stats.
function disk(entries: Record<string, CodeFile>) {
  const bridge = new RecordingBridge()
    .on("code_read", (a: { path: string }) => {
      if (!entries[a.path]) throw "The file is gone.";
      return entries[a.path];
    })
    .on("code_stat", (a: { paths: string[] }): Stat[] =>
      a.paths.map((p) => (entries[p] ? { path: p, exists: true, mtime_ms: entries[p]!.mtime_ms!, size: entries[p]!.size! } : { path: p, exists: false })),
    );
  setNative(bridge);
  return bridge;
}

const held = (t: string) => ({ length: t.length, text: () => t });
let opened: string[] = [];
beforeEach(() => (opened = []));
afterEach(() => {
  for (const k of opened) closeFile(k);
  setNative(undefined);
});
async function open(path: string) {
  const f = await openFile("/p", path);
  opened.push(f.key);
  return f;
}

describe("files the editor cannot show", () => {
  it.each<[string, CodeFile]>([
    ["too large", { path: "big.log", abs: "/p/big.log", mtime_ms: 1, size: 6_291_456, too_large: true }],
    ["binary", { path: "a.bin", abs: "/p/a.bin", mtime_ms: 1, size: 10, binary: true }],
    ["not UTF-8", { path: "l1.txt", abs: "/p/l1.txt", mtime_ms: 1, size: 10, not_utf8: true }],
    ["refused", { path: ".env", abs: "/p/.env", mtime_ms: 1, size: 10, refused: true, note: "Secret files stay out of view." }],
    ["a text with no version token", { path: "a.ts", abs: "/p/a.ts", text: "x\n", readonly: true }],
  ])("%s: a save never reaches the disk", async (_, answer) => {
    const bridge = disk({ [answer.path]: answer });
    const f = await open(answer.path);
    // Even with text held for it (an editor that should not be there).
    attachText(f.key, held("typed\n"));
    await save(f.key);
    expect(bridge.callsOf("code_write")).toEqual([]);
    expect(files[f.key]!.state).toBe("clean");
  });
});

describe("open files against the disk", () => {
  it("reads a clean changed file again, puts a banner on an edited one and on a gone one", async () => {
    const entries = { "clean.ts": text("clean.ts", "a\n"), "edited.ts": text("edited.ts", "b\n"), "gone.ts": text("gone.ts", "c\n") };
    const bridge = disk(entries);
    const clean = await open("clean.ts");
    const edited = await open("edited.ts");
    const gone = await open("gone.ts");
    const replaced: string[] = [];
    attachText(clean.key, held("a\n"), (t) => replaced.push(t));
    attachText(edited.key, held("b and mine\n"), (t) => replaced.push(`edited:${t}`));
    attachText(gone.key, held("c\n"));

    // Nothing changed: no banner, no read.
    await checkOpenFiles();
    expect(bridge.callsOf("code_read")).toHaveLength(3);
    expect([files[clean.key]!.stale, files[edited.key]!.stale, files[gone.key]!.stale]).toEqual([undefined, undefined, undefined]);

    entries["clean.ts"] = text("clean.ts", "a, new\n", 2);
    entries["edited.ts"] = text("edited.ts", "b, new\n", 2);
    delete (entries as Record<string, CodeFile>)["gone.ts"];
    await checkOpenFiles();
    expect(bridge.callsOf("code_stat")).toEqual(expect.arrayContaining([{ cwd: "/p", paths: ["clean.ts", "edited.ts", "gone.ts"] }]));
    expect(files[clean.key]).toMatchObject({ saved: "a, new\n", base: "h-a, new\n", state: "clean" });
    expect(files[clean.key]!.stale).toBeUndefined();
    expect(replaced).toEqual(["a, new\n"]);
    expect(files[edited.key]).toMatchObject({ stale: "changed", saved: "b\n", base: "h-b\n" });
    expect(files[gone.key]!.stale).toBe("gone");

    // Keeping the edits of a gone file saves it anew; the banner stays away while it stays gone.
    keepMine(gone.key, statOf(gone.key)!);
    expect(files[gone.key]).toMatchObject({ base: "absent", state: "dirty" });
    expect(files[gone.key]!.stale).toBeUndefined();
    // Keeping mine over a change keeps the old token: the save will meet the change.
    keepMine(edited.key, statOf(edited.key)!);
    expect(files[edited.key]).toMatchObject({ base: "h-b\n" });
    await checkOpenFiles();
    expect([files[edited.key]!.stale, files[gone.key]!.stale]).toEqual([undefined, undefined]);
  });

  it("asks at most 200 paths a call", async () => {
    const entries: Record<string, CodeFile> = {};
    for (let i = 0; i < 250; i++) entries[`f${i}.ts`] = text(`f${i}.ts`, `${i}\n`);
    const bridge = disk(entries);
    for (let i = 0; i < 250; i++) await open(`f${i}.ts`);
    await checkOpenFiles();
    const sizes = (bridge.callsOf("code_stat") as { paths: string[] }[]).map((c) => c.paths.length);
    expect(sizes).toEqual([200, 50]);
  });

  it("says so on the file when the disk cannot be asked, and clears it once it can", async () => {
    const entries = { "a.ts": text("a.ts", "a\n") };
    const bridge = disk(entries);
    const a = await open("a.ts");
    bridge.refuse("code_stat", "The project folder is missing.");
    await checkOpenFiles();
    expect(files[a.key]!.note).toBe("Whether this file changed on disk is not known: The project folder is missing.");
    disk(entries);
    await checkOpenFiles();
    expect(files[a.key]!.note).toBeUndefined();
  });

  it("asks when the window or a file's tab comes back and when an agent's turn ends, and not otherwise", async () => {
    const bridge = disk({ "a.ts": text("a.ts", "a\n") });
    const a = await open("a.ts");
    // The fake side answers at once: one task's turn lets a check finish.
    const settle = () => new Promise((r) => setTimeout(r, 0));
    const asked = () => bridge.callsOf("code_stat").length;
    const envelope = (event: unknown) => ({ ws_session: "s", agent_session_id: null, agent: "claude", driver: "acp", event, raw: null });
    openTab({ key: "file:a", kind: "file", title: "a.ts", data: { cwd: "/p", path: "a.ts" } });
    openTab({ key: "terminal:t", kind: "terminal", title: "t" });
    await settle();
    try {
      const triggers: [string, () => void, number][] = [
        ["the window's focus", () => window.dispatchEvent(new Event("focus")), 1],
        ["a message", () => bridge.emit("agent-event", envelope({ type: "message", text: "x", thought: false })), 0],
        ["a turn's end", () => bridge.emit("agent-event", envelope({ type: "turn_end", summary: null, stop_reason: "end_turn" })), 1],
        ["the file's tab shown", () => showTab("file:a"), 1],
        ["a terminal's tab shown", () => showTab("terminal:t"), 0],
      ];
      for (const [what, fire, calls] of triggers) {
        const before = asked();
        fire();
        expect(asked() - before, what).toBe(calls);
        await settle();
      }
    } finally {
      closeTab("file:a");
      closeTab("terminal:t");
    }
    // With the last file closed nothing listens any more.
    expect(bridge.listening("agent-event")).toBe(1);
    closeFile(a.key);
    expect(bridge.listening("agent-event")).toBe(0);
  });
});

describe("a search asked of the native side", () => {
  afterEach(() => setNative(undefined));
  const ask = { cwd: "/p", mode: "text", query: "needle", regex: true, matchCase: false, word: true, seq: 4 } as const;
  it.each([
    ["with a file pattern, trimmed", " src/** ", { regex: true, case: false, word: true, include: "src/**" }],
    ["with a blank pattern, sent without one", "  ", { regex: true, case: false, word: true }],
  ])("%s", async (_, include, opts) => {
    const bridge = new RecordingBridge().on("search_run", { hits: [] });
    setNative(bridge);
    await runSearch({ ...ask, include });
    expect(bridge.callsOf("search_run")).toEqual([{ cwd: "/p", mode: "text", query: "needle", opts, seq: 4 }]);
  });
});
