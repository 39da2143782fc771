import { describe, expect, it } from "vitest";
import type { Transcript } from "../bridge/commands/surface";
import { applyTranscript, historyItems, stampsOfMessages } from "./history";
import { newChat } from "./reducer";

// As the native side answers `transcript` for a short Claude Code session.
const transcript: Transcript = {
  items: [
    { kind: "user", text: "Add a test", ts: "2026-12-19T08:00:00Z", tools: [], from: null },
    { kind: "assistant", text: "Reading the code.", ts: "2026-12-19T08:00:02Z", tools: [], from: null },
    {
      kind: "work",
      text: "2026-12-19T08:00:05Z",
      ts: "2026-12-19T08:00:03Z",
      tools: [["Read", "src/a.ts"], ["Edit", "src/a.test.ts"]],
      ids: ["toolu_1", "toolu_2"],
      notes: ["", ""],
      results: ["42 lines", ""],
      from: null,
    },
    {
      kind: "agent",
      text: "Check it",
      ts: "2026-12-19T08:00:06Z",
      tools: [],
      from: null,
      agent: { tool_use_id: "toolu_3", description: "Check it", kind: "reviewer", model: null, background: false },
    },
    { kind: "incoming", text: "Done on my side", ts: "2026-12-19T08:00:07Z", tools: [], from: "backend" },
  ],
  context_tokens: 1200,
  model: "claude-x",
  truncated: true,
  artifacts: [{ path: "/w/src/a.test.ts", url: null, action: "edited", count: 1, ts: "2026-12-19T08:00:05Z", first: "2026-12-19T08:00:05Z" }],
  pending_ask: null,
  turn_open: false,
  stamp: "123:456",
};

describe("history from a transcript", () => {
  it("becomes chat items: the person, the answer, grouped steps with their results, a subagent, a message from a session", () => {
    const items = historyItems(transcript);
    expect(items.map((i) => i.kind)).toEqual(["notice", "user", "answer", "tools", "tools", "notice"]);
    const work = items[3]!;
    expect(work.kind === "tools" && work.steps.map((s) => [s.id, s.name, s.title, s.output])).toEqual([
      ["toolu_1", "Read", "src/a.ts", "42 lines"],
      ["toolu_2", "Edit", "src/a.test.ts", null],
    ]);
    const agent = items[4]!;
    expect(agent.kind === "tools" && agent.steps[0]!.subagent).toEqual({ type: "reviewer", description: "Check it" });
    expect(items[5]!.kind === "notice" && items[5]!.text).toBe("From backend: Done on my side");
    expect(Math.max(...items.map((i) => i.n))).toBeLessThan(0);
  });

  it("media follow the item that brought them, each item's files together", () => {
    const items = historyItems({
      ...transcript,
      truncated: false,
      media: [
        { path: "/w/shot.png", at: 0, via: "attached" },
        { path: "/w/plot.svg", at: 2, via: "read" },
        { path: "/w/report.pdf", at: 2, via: "written" },
      ],
    });
    expect(items.map((i) => i.kind)).toEqual(["user", "media", "answer", "tools", "media", "tools", "notice"]);
    expect(items[1]!.kind === "media" && items[1]!.files).toEqual([{ path: "/w/shot.png", via: "attached" }]);
    expect(items[4]!.kind === "media" && items[4]!.files.map((f) => f.path)).toEqual(["/w/plot.svg", "/w/report.pdf"]);
    expect(new Set(items.map((i) => i.n)).size).toBe(items.length);
  });

  it("an unchanged transcript changes nothing", () => {
    const s = newChat("s1", "claude", "claude-stream");
    expect(applyTranscript(s, transcript)).toBe(true);
    const before = s.history;
    expect(applyTranscript(s, { same: true })).toBe(false);
    expect(applyTranscript(s, null)).toBe(false);
    expect(s.history).toBe(before);
    expect(s.historyStamp).toBe("123:456");
  });
});

describe("the stamp of each of the person's messages", () => {
  const p = (text: string, k: number) => ({ ts: `2026-12-19T10:0${k}:00Z`, text });
  const brief = "<cloud-brief>\nWork on the parser.\n</cloud-brief>\n\n";
  it.each<[string, string[], string[], (number | undefined)[]]>([
    ["one to one", ["fix it", "now test"], ["fix it", "now test"], [0, 1]],
    // During its turn the newest message is not in the transcript yet.
    ["the newest not written yet", ["fix it", "now test"], ["fix it"], [0, undefined]],
    // The same words twice: each takes its own prompt, in order.
    ["the same words twice", ["go on", "go on", "stop"], ["go on", "go on", "stop"], [0, 1, 2]],
    // The transcript was cut: the earlier prompts are gone, the later still match.
    ["a cut transcript", ["old one", "fix it", "test"], ["fix it", "test"], [undefined, 0, 1]],
    // A prompt carries the session's brief, or files beside the text.
    ["a brief in front", ["fix it"], [`${brief}fix it`], [0]],
    ["more than the text", ["look at this"], ["look at this\n\n@src/a.ts"], [0]],
    ["spacing apart", ["  fix\n it "], ["fix it"], [0]],
    ["nothing said", ["", "fix it"], ["fix it"], [undefined, 0]],
  ])("%s", (_, messages, prompts, want) => {
    const stamps = stampsOfMessages(
      messages.map((text, n) => ({ n, text })),
      prompts.map(p),
    );
    expect(messages.map((_m, n) => stamps.get(n)?.ts)).toEqual(want.map((k) => (k === undefined ? undefined : p("", k).ts)));
  });
});
