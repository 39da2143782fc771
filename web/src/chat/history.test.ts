import { describe, expect, it } from "vitest";
import type { Transcript } from "../bridge/commands/surface";
import { applyTranscript, historyItems, joinLive, liveMediaOf, restoredFacts, stampsOfMessages, tokensText } from "./history";
import { type ChatItem, applyEvent, applyLocal, newChat } from "../state/conversation";
import { env, longTurn } from "./fixtures/streams";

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
    // The person's files sit on their message's side, the agent's on its own.
    expect(items.filter((i) => i.kind === "media").map((i) => i.kind === "media" && !!i.mine)).toEqual([true, false]);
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

describe("media of live items", () => {
  // This run as the events brought it (the long turn: a prompt, answers,
  // Read/Bash/Edit/Task steps), and the transcript Claude Code wrote of the
  // run before it and this one.
  const live = () => {
    const s = newChat("s1", "claude", "claude-stream");
    applyLocal(s, { type: "sent", text: "Fix the failing test", files: ["/w/shot.png"], hold: false });
    for (const e of longTurn) applyEvent(s, e);
    return s;
  };
  const item = (kind: string, text: string, more: Partial<Transcript["items"][number]> = {}) => ({ kind, text, ts: "", tools: [], from: null, ...more });
  const written: Transcript = {
    ...transcript,
    truncated: false,
    items: [
      item("user", "Fix the failing test"), // 0: the same words, a run earlier
      item("assistant", "Earlier answer"), // 1
      item("user", "Fix the failing test"), // 2: this run
      item("assistant", "I'll read the test."), // 3
      item("work", "", { tools: [["Read", "src/a.test.ts"], ["Bash", "npm test"]], ids: ["toolu_1", "toolu_2"] }), // 4
      item("assistant", "The sum is off by one.\n\nFixing `add`."), // 5
      item("work", "", { tools: [["Edit", "src/add.ts"]], ids: ["toolu_3"] }), // 6
      item("agent", "Check the fix", { agent: { tool_use_id: "toolu_4", description: "Check the fix", kind: "reviewer", model: null, background: false } }), // 7
      item("assistant", "Done: the test passes."), // 8
    ],
    media: [
      { path: "/w/old.png", at: 0, via: "attached" },
      { path: "/w/shot.png", at: 2, via: "attached" },
      { path: "/w/plot.svg", at: 4, via: "read" },
      { path: "/w/out.pdf", at: 4, via: "result" },
      { path: "/w/add.png", at: 6, via: "written" },
      { path: "/w/review.png", at: 7, via: "result" },
      { path: "/w/final.png", at: 8, via: "result" },
    ],
  };

  it("each file is placed after the live item that brought it; the earlier run's are not", () => {
    const s = live();
    const media = liveMediaOf(s.items, written);
    const at = (n: number) => s.items.find((i) => i.n === Number(n))!;
    const placed = Object.entries(media).map(([n, files]) => [at(Number(n)).kind, files.map((f) => f.path)]);
    expect(placed).toEqual([
      ["user", ["/w/shot.png"]],
      ["tools", ["/w/plot.svg", "/w/out.pdf"]],
      ["tools", ["/w/add.png", "/w/review.png"]],
      ["answer", ["/w/final.png"]],
    ]);
    const user = s.items.find((i) => i.kind === "user")!;
    expect(media[user.n]).toEqual([{ path: "/w/shot.png", via: "attached" }]);
    // The answer placed is the last one, by its text.
    expect(at(Number(Object.keys(media).at(-1))).kind === "answer" && (at(Number(Object.keys(media).at(-1))) as { text: string }).text).toBe("Done: the test passes.");
  });

  it("nothing is placed where the texts stop agreeing", () => {
    const s = live();
    const other = { ...written, items: written.items.map((it, i) => (i === 8 ? { ...it, text: "Something else" } : i === 2 ? { ...it, text: "Another prompt" } : it)) };
    const media = liveMediaOf(s.items, other);
    const kinds = Object.keys(media).map((n) => s.items.find((i) => i.n === Number(n))!.kind);
    expect(kinds).toEqual(["tools", "tools"]); // tool steps by their ids still
  });

  it("the shown list puts media rows after their items, the attached file once, and keeps rows while their files stay", () => {
    const s = live();
    const kept = new Map<number, { key: string; item: ChatItem }>();
    const media = liveMediaOf(s.items, written);
    const shown = joinLive([], s.items, s.items, media, kept);
    const kinds = shown.map((i) => i.kind);
    const user = kinds.indexOf("user");
    expect(kinds[user + 1]).toBe("media");
    const row = shown[user + 1]!;
    expect(row.kind === "media" && row.files).toEqual([{ path: "/w/shot.png", via: "attached" }]);
    expect(shown.filter((i) => i.kind === "media")).toHaveLength(4);
    expect(shown.map((i, k) => i.kind === "media" && !!i.mine && shown[k - 1]!.kind)).toContain("user");
    expect(shown.filter((i) => i.kind === "media" && i.mine)).toEqual([row]);
    expect(new Set(shown.map((i) => i.n)).size).toBe(shown.length);
    // Asked again with the same files: the same row objects.
    const again = joinLive([], s.items, s.items, media, kept);
    expect(again.filter((i) => i.kind === "media")).toEqual(shown.filter((i) => i.kind === "media"));
    expect(again[user + 1]).toBe(row);
    // Without the transcript's media only the attachment is left.
    const bare = joinLive([], s.items, s.items, {}, kept);
    expect(bare.filter((i) => i.kind === "media")).toEqual([row]);
    expect(kept.size).toBe(1);
  });

  it("an ACP message's attachments show after it without any transcript", () => {
    const s = newChat("s2", "gemini", "acp");
    applyLocal(s, { type: "sent", text: "What is in this picture?", files: ["/w/cat.png"], hold: false });
    applyEvent(s, env({ type: "turn_start", prompt: "What is in this picture?" }, "acp", null, "s2"));
    const shown = joinLive([], s.items, s.items, {}, new Map());
    expect(shown.map((i) => i.kind)).toEqual(["user", "media"]);
    expect(shown[1]!.kind === "media" && shown[1]!.files).toEqual([{ path: "/w/cat.png", via: "attached" }]);
    expect(shown[1]!.kind === "media" && shown[1]!.mine).toBe(true);
  });
});

describe("what a restored chat shows beside its items", () => {
  it.each([
    [0, "0 tokens"],
    [999, "999 tokens"],
    [1000, "1k tokens"],
    [48_213, "48.2k tokens"],
    [99_960, "100k tokens"],
    [148_600, "149k tokens"],
    [1_000_000, "1M tokens"],
    [1_250_000, "1.3M tokens"],
  ])("%d tokens read as %s", (n, want) => {
    expect(tokensText(n)).toBe(want);
  });

  it("keeps the model, the context size and an unanswered question; leaves out what the transcript did not record", () => {
    const asked = [{ question: "Go on?", options: [{ label: "Yes" }] }];
    expect(restoredFacts({ ...transcript, model: " claude-opus-4 ", context_tokens: 210, pending_ask: asked })).toEqual({ model: "claude-opus-4", context: "210 tokens", asked });
    expect(restoredFacts({ ...transcript, model: null, context_tokens: 0, pending_ask: null })).toEqual({ model: null, context: null, asked: null });
    expect(restoredFacts({ ...transcript, model: "", context_tokens: 0, pending_ask: [] })).toEqual({ model: null, context: null, asked: null });
    expect(restoredFacts(undefined)).toEqual({ model: null, context: null, asked: null });
  });
});
