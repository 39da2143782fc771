// The chat as it starts in the page: its store, marks and held-message
// sender together, over a recording bridge.
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { patchSession, setSessionControl, upsertSession } from "../state/sessions";
import { ChatView } from "./ChatView";
import { needs } from "../state/needs";
import { sendPrompt } from "./actions";
import { env } from "./fixtures/streams";
import { startChat } from "./index";
import { marksSettled } from "./marks";
import { chatOf, forgetChat } from "./store";
import { askSettled, replayOpenAsks, startOpenAsks } from "../state/openAsks";
import { hearSessionEvents } from "../sessions/lifecycle";
import { provideCallFacts } from "../ui/callFacts";
import { Item } from "./Items";
import type { ReviewTurn } from "../bridge/commands/review";
import { type TabOf, workbench, closeTab } from "../state/workbench";
import { eventsWaiting, onAgentEffects, setSliceRunner } from "../state/agentEvents";

// One page start for the file: the chat listens on the bridge it started with.
const bridge = new RecordingBridge();
beforeAll(() => {
  setNative(bridge);
  startChat();
});
afterEach(() => setNative(bridge));

describe("the chat started", () => {
  it("sends a held message when its turn ends, marking that turn's end before the next one's start", async () => {
    upsertSession({ id: "a1", kind: "acp", agent: "gemini", title: "Gemini", cwd: "/w", state: "idle", createdAt: 0 });
    const ev = (e: Parameters<typeof env>[0]) => bridge.emit("agent-event", env(e, "acp", null, "a1"));

    await sendPrompt("a1", "first");
    ev({ type: "turn_start", prompt: "first" });
    await sendPrompt("a1", "second"); // the driver refuses prompts during a turn: held here
    expect(chatOf("a1").queue.map((q) => [q.text, q.state])).toEqual([["second", "held"]]);
    ev({ type: "question", request_id: "ask-1", text: "Which?", options: ["a"], questions: null });
    expect(needs.items.map((n) => n.key)).toEqual(["agent:a1:ask-1"]);
    // The session is out of view (no window has the focus here): a notification says where to look.
    expect(bridge.callsOf("plugin:notification|notify")).toEqual([
      { title: "Gemini asks: Which?", body: "a\nOpen the Needs you list to answer." },
    ]);
    ev({ type: "turn_end", summary: null, stop_reason: "end_turn" });
    expect(needs.items).toEqual([]);
    await marksSettled("a1");
    // Once every view has taken the end in, the held message goes.
    await vi.waitFor(() => expect(bridge.callsOf("agent_prompt")).toHaveLength(2));
    ev({ type: "turn_start", prompt: "second" });
    await marksSettled("a1");

    const prompts = bridge.callsOf("agent_prompt").map((a) => (a as { text: string }).text);
    expect(prompts).toEqual(["first", "second"]);
    const marks = bridge.callsOf("review_mark").map((a) => (a as { phase: string }).phase);
    expect(marks).toEqual(["start", "end", "start"]);
  });

  it("a turn's end line links each file the turn touched to that turn's review", async () => {
    // Each start opens the next turn; its end answers with the files touched.
    let opened = 0;
    const turn = (n: number, end: boolean): ReviewTurn => ({
      n, start: "a", end: end ? "b" : null, started: 0, ended: end ? 1 : null, files: 2, add: 1, del: 0, outside: 0,
      touched: end ? [`src/f${n}.ts`, `docs/notes${n}.md`] : [], uncertain: false,
    });
    bridge.on("review_mark", (a: { id: string; phase: string }) => (a.id !== "c1" ? null : a.phase === "start" ? turn(++opened, false) : turn(opened, true)));
    upsertSession({ id: "c1", kind: "claude-stream", agent: "claude", title: "Claude", cwd: "/w", state: "idle", createdAt: 0 });
    upsertSession({ id: "c2", kind: "claude-stream", agent: "claude", title: "Plain", cwd: "/w", state: "idle", createdAt: 0 });
    const ev = (id: string, e: Parameters<typeof env>[0]) => bridge.emit("agent-event", env(e, "claude-stream", null, id));
    // Two turns end before the first end's mark answered: each line gets its own turn.
    ev("c1", { type: "turn_start", prompt: "one" });
    ev("c1", { type: "turn_end", summary: null, stop_reason: "end_turn" });
    ev("c1", { type: "turn_start", prompt: "two" });
    ev("c1", { type: "turn_end", summary: null, stop_reason: "end_turn" });
    // No review for this folder's session: its line names no files.
    ev("c2", { type: "turn_start", prompt: "three" });
    ev("c2", { type: "turn_end", summary: null, stop_reason: "end_turn" });
    await marksSettled("c1");
    await marksSettled("c2");
    await Promise.resolve();
    const lines = (id: string) => chatOf(id).items.filter((i) => i.kind === "turn-end").map((i) => i.kind === "turn-end" && i.review);
    expect(lines("c1")).toEqual([
      { turn: 1, touched: ["src/f1.ts", "docs/notes1.md"] },
      { turn: 2, touched: ["src/f2.ts", "docs/notes2.md"] },
    ]);
    expect(lines("c2")).toEqual([undefined]);

    const root = document.createElement("div");
    document.body.append(root);
    const chat = chatOf("c1");
    const second = chat.items.filter((i) => i.kind === "turn-end")[1]!;
    const dispose = render(() => <Item item={second} ctx={{ chat, cwd: () => "/w", host: () => undefined }} />, root);
    const buttons = Array.from(root.querySelectorAll<HTMLButtonElement>("[data-testid=turn-files] button"));
    expect(buttons.map((b) => b.textContent)).toEqual(["Review turn 2", "f2.ts", "notes2.md"]);
    buttons[2]!.click();
    const tab = () => workbench.tabs.find((t): t is TabOf<"review"> => t.key === "review:c1");
    expect(tab()?.data).toMatchObject({ sessionId: "c1", cwd: "/w", turn: 2, path: "docs/notes2.md" });
    buttons[0]!.click();
    expect(tab()?.data).toMatchObject({ turn: 2 });
    expect(tab()?.data?.path).toBeUndefined();
    closeTab("review:c1");
    dispose();
    root.remove();
  });
});

describe("a message typed while its agent starts again", () => {
  it("waits for the agent instead of being refused by the driver that is not up yet", async () => {
    const id = "starting-1";
    upsertSession({ id, kind: "claude-stream", agent: "claude", title: "Again", cwd: "/w", state: "starting", createdAt: 0 });
    const sent = sendPrompt(id, "after the restart");
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    expect(bridge.callsOf("agent_prompt").filter((c) => (c as { id: string }).id === id)).toEqual([]);
    patchSession(id, { state: "idle" });
    await sent;
    expect(bridge.callsOf("agent_prompt").filter((c) => (c as { id: string }).id === id)).toEqual([{ id, text: "after the restart" }]);
  });
});

describe("a chat that ended", () => {
  it.each([
    ["restored after the app restarted", (id: string) => upsertSession({ id, kind: "claude-stream", agent: "claude", title: "Old", cwd: "/w", state: "ended", exitReason: "It ended when the app closed.", createdAt: 0 }), "It ended when the app closed.", true],
    [
      "whose agent exited",
      (id: string) => {
        upsertSession({ id, kind: "acp", agent: "gemini", title: "Gone", cwd: "/w", state: "idle", createdAt: 0 });
        bridge.emit("agent-event", env({ type: "exit", reason: "killed" }, "acp", null, id));
      },
      "This session has ended.",
      false,
    ],
  ])("%s says so, takes no message, and takes messages again once restarted", async (_what, setUp, why, nothingSaid) => {
    const id = `ended-${why.length}`;
    setUp(id);
    const restarts: string[] = [];
    setSessionControl({
      restart: async (sid) => {
        restarts.push(sid);
        patchSession(sid, { state: "starting", exitReason: undefined });
        patchSession(sid, { state: "idle" });
      },
      close: async () => {},
      rename: async () => {},
    });
    const root = document.createElement("div");
    document.body.append(root);
    const dispose = render(() => <ChatView sessionId={id} />, root);
    try {
      const bar = () => root.querySelector("[data-testid=chat-ended]");
      const input = () => root.querySelector<HTMLTextAreaElement>("[data-testid=chat-input]")!;
      await vi.waitFor(() => expect(bar()?.textContent).toContain(why));
      expect(root.querySelector("[data-testid=chat-state]")!.textContent).toBe("ended");
      expect(input().disabled).toBe(true);
      expect(input().placeholder).toBe("The session has ended.");
      // An empty conversation does not ask for a message the input refuses.
      if (nothingSaid) expect(root.querySelector(".chat-empty")!.textContent).toBe("This session has ended.Restart it to go on.");
      bar()!.querySelector<HTMLButtonElement>("button")!.click();
      await vi.waitFor(() => expect(bar()).toBeNull());
      expect(restarts).toEqual([id]);
      expect(input().disabled).toBe(false);
      expect(root.querySelector("[data-testid=chat-state]")!.textContent).toBe("idle");
      if (nothingSaid) expect(root.querySelector(".chat-empty")!.textContent).toBe("Nothing said yet.Write below to give the agent its task.");
    } finally {
      dispose();
      root.remove();
    }
  });
});

describe("a chat restored from its transcript", () => {
  const transcript = (pendingAsk: unknown) => ({
    items: [
      { kind: "user", text: "Which database?", ts: "2026-12-01T10:00:00Z" },
      { kind: "assistant", text: "Let me ask.", ts: "2026-12-01T10:00:05Z" },
    ],
    context_tokens: 48_213,
    model: "claude-sonnet-4-5",
    truncated: false,
    artifacts: [],
    pending_ask: pendingAsk,
    turn_open: false,
    media: [],
    stamp: "s1",
  });
  const ask = [
    { question: "Which database should the service use?", header: "Storage", multiSelect: false, options: [{ label: "Postgres", description: "the team's default" }, { label: "SQLite" }] },
  ];

  it("shows its model, its context size and the question left without an answer", async () => {
    const id = "restored-1";
    bridge.on("transcript", (a: { id: string }) => (a.id === "c-restored-1" ? transcript(ask) : null));
    upsertSession({ id, kind: "claude-stream", agent: "claude", title: "Old", cwd: "/w", state: "ended", exitReason: "It ended when the app closed.", createdAt: 0, agentSessionId: "c-restored-1" });
    const root = document.createElement("div");
    document.body.append(root);
    const dispose = render(() => <ChatView sessionId={id} />, root);
    try {
      await vi.waitFor(() => expect(root.querySelector("[data-testid=chat-open-question]")).not.toBeNull());
      expect(root.querySelector("[data-testid=chat-model]")!.textContent).toBe("claude-sonnet-4-5");
      expect(root.querySelector("[data-testid=chat-context]")!.textContent).toBe("48.2k tokens of context");
      const banner = root.querySelector("[data-testid=chat-open-question]")!;
      expect(banner.querySelector("strong")!.textContent).toBe("Which database should the service use?");
      expect(banner.querySelector(".badge")!.textContent).toBe("Storage");
      expect(Array.from(banner.querySelectorAll("li"), (li) => li.textContent)).toEqual(["Postgres — the team's default", "SQLite"]);
      expect(banner.textContent).toContain("Claude asked a question that has no answer yet:");
      expect(banner.textContent).toContain("Start the session again and answer it in a message.");
      // The earlier conversation is there too.
      await vi.waitFor(() => expect(root.textContent).toContain("Let me ask."));
    } finally {
      dispose();
      root.remove();
    }
  });

  it.each([
    ["answered before it was restored", null],
    ["whose question names no text", [{ header: "x", options: [] }]],
  ])("shows no question when %s", async (what, pending) => {
    const id = `restored-${what.length}`;
    bridge.on("transcript", () => transcript(pending));
    upsertSession({ id, kind: "claude-stream", agent: "claude", title: "Old", cwd: "/w", state: "ended", createdAt: 0, agentSessionId: `c-${id}` });
    const root = document.createElement("div");
    document.body.append(root);
    const dispose = render(() => <ChatView sessionId={id} />, root);
    try {
      await vi.waitFor(() => expect(root.querySelector("[data-testid=chat-model]")).not.toBeNull());
      expect(root.querySelector("[data-testid=chat-open-question]")).toBeNull();
    } finally {
      dispose();
      root.remove();
    }
  });

  it.each([
    ["ended", true, "The agent's last turn did not finish: its transcript has no end of turn."],
    ["idle", true, "The agent's turn is still running: its transcript has no end of turn yet."],
    ["ended", false, "The agent's last turn has ended."],
  ] as const)("says how the transcript's last turn stands (session %s, open %s)", async (state, open, said) => {
    const id = `restored-turn-${state}-${open}`;
    bridge.on("transcript", () => ({ ...transcript(null), turn_open: open }));
    upsertSession({ id, kind: "claude-stream", agent: "claude", title: "Old", cwd: "/w", state, createdAt: 0, agentSessionId: `c-${id}` });
    const root = document.createElement("div");
    document.body.append(root);
    const dispose = render(() => <ChatView sessionId={id} />, root);
    try {
      await vi.waitFor(() => expect(root.querySelector("[data-testid=chat-turn]")?.textContent).toBe(said));
    } finally {
      dispose();
      root.remove();
    }
  });

  it("after a reload with its ask open, keeps the conversation and neither notifies nor logs the ask again", async () => {
    const id = "restored-reloaded";
    bridge.on("transcript", () => transcript(ask));
    upsertSession({ id, kind: "claude-stream", agent: "claude", title: "Reloaded", cwd: "/w", state: "idle", createdAt: 0, agentSessionId: "c-reloaded" });
    const stopSessions = hearSessionEvents();
    const stopAsks = startOpenAsks();
    // The page before the reload heard the ask, told the person and kept it.
    const question = env({ type: "question", request_id: "q-9", text: "Which database should the service use?", options: ["Postgres", "SQLite"], questions: ask }, "claude-stream", null, id);
    bridge.emit("agent-event", question);
    const told = () => bridge.calls.filter((c) => c.name === "plugin:notification|notify").length;
    const asked = () => bridge.callsOf("logbook_append").filter((a) => (a as { event: { kind: string; key: string } }).event.kind === "session.asked" && (a as { event: { key: string } }).event.key === id).length;
    await vi.waitFor(() => expect(asked()).toBe(1));
    const toldBefore = told();
    expect(toldBefore).toBeGreaterThan(0);
    // The reload: this page's chat is new, and the kept ask is heard again.
    forgetChat(id);
    replayOpenAsks(new Set([id]));
    const root = document.createElement("div");
    document.body.append(root);
    const dispose = render(() => <ChatView sessionId={id} />, root);
    try {
      await vi.waitFor(() => expect(root.textContent).toContain("Let me ask."));
      expect(root.textContent).toContain("Which database?");
      expect(chatOf(id).items.some((it) => it.kind === "question")).toBe(true);
      expect(needs.items.some((n) => n.sessionId === id)).toBe(true);
      await new Promise((r) => setTimeout(r, 0));
      expect(told()).toBe(toldBefore);
      expect(asked()).toBe(1);
    } finally {
      dispose();
      root.remove();
      stopAsks();
      stopSessions();
    }
  });

  it("leaves a question this run asked to its own card", async () => {
    const id = "restored-live";
    bridge.on("transcript", () => transcript(ask));
    upsertSession({ id, kind: "claude-stream", agent: "claude", title: "Live", cwd: "/w", state: "idle", createdAt: 0, agentSessionId: "c-live" });
    bridge.emit("agent-event", env({ type: "question", request_id: "q-1", text: "Which database should the service use?", options: ["Postgres", "SQLite"], questions: ask }, "claude-stream", null, id));
    const root = document.createElement("div");
    document.body.append(root);
    const dispose = render(() => <ChatView sessionId={id} />, root);
    try {
      await vi.waitFor(() => expect(root.querySelector("[data-testid=chat-model]")).not.toBeNull());
      expect(root.querySelector("[data-testid=chat-open-question]")).toBeNull();
    } finally {
      dispose();
      root.remove();
    }
  });

  it("answers an approval card through the Orchestrator's one answer, with the target the card showed", async () => {
    upsertSession({ id: "g2", kind: "acp", agent: "goose", title: "Careful", cwd: "/w", state: "working", createdAt: 0 });
    const given: unknown[][] = [];
    const off = provideCallFacts(
      async () => ({ rows: [], complete: true, shown: "session:p1" }),
      () => () => {},
      async (...args) => {
        given.push(args);
        return undefined;
      },
    );
    const options = [
      { id: "allow", label: "Allow", kind: "allow_once" },
      { id: "deny", label: "Deny", kind: "reject_once" },
    ];
    bridge.emit("agent-event", env({ type: "needs_permission", request_id: "cloud-gate-5", tool: "cloud_close_session", detail: "Prod", input: { session: "Prod" }, options }, "acp", { cloud_gate: "cloud_close_session" }, "g2"));
    const root = document.createElement("div");
    document.body.append(root);
    const dispose = render(() => <ChatView sessionId="g2" />, root);
    try {
      const allow = await vi.waitFor(() => {
        const b = root.querySelector<HTMLButtonElement>("[data-testid=permission-card] [data-testid=card-allow]");
        expect(b).not.toBeNull();
        return b!;
      });
      // Once the card's facts are in, its yes carries them.
      await vi.waitFor(() => expect(root.querySelector("[data-testid=permission-card]")).not.toBeNull());
      await new Promise((r) => setTimeout(r, 0));
      allow.click();
      await vi.waitFor(() => expect(given).toEqual([["g2", "cloud-gate-5", "allow", { shown: "session:p1", whole: true }]]));
      // The chat sent nothing of its own: the one answer is the gate's.
      expect(bridge.callsOf("agent_respond")).toEqual([]);
    } finally {
      off();
      dispose();
      root.remove();
    }
  });

  it("lays out a history sent in one batch as it stood until the page has taken all of it, then all of it in order", async () => {
    // Each event costs 1 ms on this clock; the slices run when told.
    let t = 0;
    const later: (() => void)[] = [];
    setSliceRunner({ clock: () => t, later: (run) => later.push(run) });
    const stopClock = onAgentEffects(() => void (t += 1));
    const id = "history-1";
    upsertSession({ id, kind: "claude-stream", agent: "claude", title: "Long", cwd: "/w", state: "idle", createdAt: 0 });
    const send = (prompt: string) => bridge.emit("agent-event", env({ type: "turn_start", prompt }, "claude-stream", null, id));
    send("first");
    const root = document.createElement("div");
    document.body.append(root);
    const dispose = render(() => <ChatView sessionId={id} />, root);
    try {
      await vi.waitFor(() => expect(root.querySelector(".chat-row")?.textContent).toContain("first"));
      const scroll = root.querySelector(".chat-scroll")!;
      // The rows not made are spaced above and below by their guessed
      // heights (50 px for a short prompt; nothing is measured here), so the
      // spacers say how many items the view has laid out.
      const spaced = (el: Element | null) => parseFloat((el as HTMLElement).style.height) / 50;
      const laidOut = () => Array.from(scroll.querySelectorAll(".chat-row")).length + spaced(scroll.firstElementChild) + spaced(scroll.lastElementChild);
      const prompts = () => chatOf(id).items.flatMap((i) => (i.kind === "user" ? [i.text] : []));
      for (let i = 0; i < 300; i++) send(`q${i}`);
      expect(eventsWaiting()).toBeGreaterThan(0);
      const held = laidOut();
      expect(held).toBeLessThan(300);
      expect(held).toBe(prompts().length);
      while (later.length) {
        later.shift()!();
        if (later.length) expect(laidOut()).toBe(held);
      }
      expect(eventsWaiting()).toBe(0);
      expect(prompts()).toEqual(["first", ...Array.from({ length: 300 }, (_, i) => `q${i}`)]);
      expect(laidOut()).toBe(301);
    } finally {
      // What a failed check left waiting is taken, so the next test's events are not behind it.
      while (later.length) later.shift()!();
      stopClock();
      setSliceRunner(null);
      dispose();
      root.remove();
    }
  });

  it("closes an approval card answered in another view, with the answer given there", () => {
    upsertSession({ id: "g1", kind: "claude-stream", agent: "claude", title: "Careful", cwd: "/w", state: "working", createdAt: 0 });
    const options = [
      { id: "allow", label: "Allow", kind: "allow_once" },
      { id: "deny", label: "Deny", kind: "reject_once" },
    ];
    bridge.emit("agent-event", env({ type: "needs_permission", request_id: "cloud-gate-4", tool: "cloud_close_session", detail: "Prod", input: { session: "Prod" }, options }, "acp", { cloud_gate: "cloud_close_session" }, "g1"));
    expect(chatOf("g1").open).toEqual(["cloud-gate-4"]);
    askSettled("g1", "cloud-gate-4", "deny"); // as the Orchestrator's view does on its own card
    const card = chatOf("g1").items.find((i) => i.kind === "permission");
    expect(chatOf("g1").open).toEqual([]);
    expect(card).toMatchObject({ state: "answered", answer: "Deny" });
  });
});
