import { describe, expect, test } from "vitest";
import { busReduce, chatChannels, companionSentence, diaryLine, emptyBus, MESSAGES_KEPT, openedChannel, postTarget, targetValue, teamPostOutcome, vaultAddress, watchRoots, withFiles, type BusMessage } from "./bus";

const msg = (id: string, ts: string, more: Partial<BusMessage> = {}): BusMessage => ({ id, from: "a1", to: null, message: `m${id}`, timestamp: ts, ...more });

test("a snapshot, then stream messages merge by id and keep the sessions the snapshot resolved", () => {
  let s = busReduce(emptyBus(), {
    type: "snapshot",
    doc: { ok: true, agents: [{ agent_id: "a1", alive: true, session: "s1" }], messages: [msg("2", "2026-01-01T10:02:00Z", { from_session: "s1" }), msg("1", "2026-01-01T10:01:00Z")] },
  });
  expect(s.messages.map((m) => m.id)).toEqual(["1", "2"]);
  s = busReduce(s, { type: "event", at: 1, event: { type: "message", project_root: "/p", data: { id: "2", from: "a1", message: "edited", timestamp: "2026-01-01T10:02:00Z" } } });
  s = busReduce(s, { type: "event", at: 2, event: { type: "message", project_root: "/p", data: { id: "3", from: "a2", to: "a1", text: "hi", timestamp: "2026-01-01T10:03:00Z" } } });
  expect(s.messages.map((m) => [m.id, m.message, m.from_session ?? null])).toEqual([["1", "m1", null], ["2", "edited", "s1"], ["3", "hi", null]]);
  expect(s.messages[2]).toMatchObject({ from: "a2", to: "a1", project_root: "/p" });
  expect(s.agents[0]!.session).toBe("s1");
  // A later list that does not hold the stream's message yet keeps it.
  s = busReduce(s, { type: "snapshot", doc: { ok: true, agents: [], messages: [msg("1", "2026-01-01T10:01:00Z")] } });
  expect(s.messages.map((m) => m.id)).toEqual(["1", "2", "3"]);
  expect(s.agents).toEqual([]);
});

test("a whole-view signal marks the view stale; a refused snapshot keeps what was shown with its reason", () => {
  let s = busReduce(emptyBus(), { type: "snapshot", doc: { ok: true, agents: [{ agent_id: "a1" }], messages: [] } });
  s = busReduce(s, { type: "event", at: 1, event: { type: "message", data: { view: "messages", mode: "full" } } });
  expect(s.stale).toBe(true);
  s = busReduce(s, { type: "snapshot", doc: { ok: false, error: "Corvex is not running." } });
  expect(s.error).toBe("Corvex is not running.");
  expect(s.agents).toHaveLength(1);
  s = busReduce(s, { type: "snapshot", doc: { ok: true, agents: [], messages: [] } });
  expect([s.error, s.stale, s.agents.length]).toEqual([null, false, 0]);
});

test("tool calls add up per project, other events become activity lines, the channel is read", () => {
  let s = emptyBus();
  s = busReduce(s, { type: "event", at: 1, event: { type: "tool_calls", project_root: "/p", data: { count: 10, tokens_original: 500, tokens_saved: 200 } } });
  s = busReduce(s, { type: "event", at: 2, event: { type: "tool_calls", project_root: "/p", data: { count: 2, tokens_original: -5, tokens_saved: "x" } } });
  expect(s.tools["/p"]).toEqual({ count: 12, tokens_original: 500, tokens_saved: 200 });
  s = busReduce(s, { type: "event", at: 3, event: { type: "agent_status", project_root: "/p", data: { agent_id: "a1", status_message: "running tests" } } });
  s = busReduce(s, { type: "event", at: 4, event: { type: "activity", project_root: "/p", data: { n: 1 } } });
  expect(s.activity.map((a) => a.text)).toEqual(["a1: running tests", '{"n":1}']);
  s = busReduce(s, { type: "channel", doc: { live: true, types: ["message", 3, "activity"], version: "1.2", projects: ["/p"] } });
  expect(s.channel).toEqual({ live: true, types: ["message", "activity"], version: "1.2", projects: ["/p"] });
  s = busReduce(s, { type: "channel", doc: { live: false, types: [] } });
  expect(s.channel?.live).toBe(false);
});

test("messages are capped at the newest, and watched roots at six distinct folders", () => {
  const many = Array.from({ length: MESSAGES_KEPT + 5 }, (_, i) => msg(String(i), new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString()));
  const s = busReduce(emptyBus(), { type: "snapshot", doc: { ok: true, agents: [], messages: many } });
  expect(s.messages).toHaveLength(MESSAGES_KEPT);
  expect(s.messages[0]!.id).toBe("5");
  expect(watchRoots(["/a", undefined, "/b", "/a", "", "/c", "/d", "/e", "/f", "/g"])).toEqual(["/a", "/b", "/c", "/d", "/e", "/f"]);
});

test("a message names the files that go with it", () => {
  expect(withFiles("Look at these  ", [{ path: "/p/shot.png", name: "shot.png", size: 1_572_864, dir: false }, { path: "/p/logs", name: "logs", size: 0, dir: true }])).toBe("Look at these\n\nFiles:\n- /p/shot.png (1.5 MB)\n- /p/logs (folder)");
  expect(withFiles("No files", [])).toBe("No files");
});

test("channels and direct conversations of team chat, and the conversation a direct message opened", () => {
  const names = new Map([["aaaaaaaa-0000-4000-8000-000000000001", "Pat Lee"]]);
  expect(
    chatChannels(
      { channels: [{ id: "c1", name: "general" }, { id: "d1", kind: "dm", members: ["aaaaaaaa-0000-4000-8000-000000000001", "bbbbbbbb-0000-4000-8000-000000000002"] }, { id: "c1", name: "again" }, { name: "no id" }], dms: [{ channel_id: "d2", members: [{ id: "aaaaaaaa-0000-4000-8000-000000000001" }] }] },
      names,
    ),
  ).toEqual([
    { id: "c1", name: "general", direct: false },
    { id: "d1", name: "Pat Lee, bbbbbbbb-0000-4000-8000-000000000002", direct: true },
    { id: "d2", name: "Pat Lee", direct: true },
  ]);
  expect(openedChannel({ kind: "chat.post", message: { channel_id: "d9" } })).toBe("d9");
  expect(openedChannel({ kind: "chat.post", message: { t: "chat.dm", members: [] } })).toBeNull();
});

test.each([
  ['{"kind": "error", "error": {"code": "unknown_command", "message": "unknown command: call"}}', "unknown command: call"],
  ['{"error": "the agent is busy"}', "the agent is busy"],
  ['{"kind": "error", "error": {"code": "x"}}', '{"kind": "error", "error": {"code": "x"}}'],
  ["{not json", "{not json"],
  ["No project folder for this agent.", "No project folder for this agent."],
])("a refusal %j reads as %j", (text, sentence) => {
  expect(companionSentence(text)).toBe(sentence);
});

test.each([
  [{ ok: true, workspace: "acme", project: { shared: true, vault: "app-vault" } }, "#acme/app-vault"],
  [{ ok: true, workspace: "acme", project: { shared: false, vault: null } }, null],
  [{ ok: true, workspace: "acme", project: { shared: true, vault: "team/app" } }, null],
  [{ ok: true, project: { shared: true, vault: "app-vault" } }, null],
  [{ ok: false, workspace: "acme", project: { shared: true, vault: "app-vault" } }, null],
  [null, null],
])("the team vault's bus address of %j is %j", (card, address) => {
  expect(vaultAddress(card)).toBe(address);
});

test.each([
  [{ ok: true, ids: ["m1"], cloud: { state: "sent" } }, { ok: true, text: "Posted to your team." }],
  [{ ok: true, ids: ["m1"], cloud: { state: "queued", reason: "awaiting_cloud" } }, { ok: true, text: "Your team gets it once Corvex reaches the cloud (queued)." }],
  [{ ok: true, ids: ["m1"], note: "This Corvex does not say whether the message leaves the machine." }, { ok: true, text: "Posted. This Corvex does not say whether the message leaves the machine." }],
  [{ ok: false, code: "signature_invalid", error: "The team did not take the signature." }, { ok: false, text: "The team did not take the signature." }],
  [{ ok: false, code: "chat_key_bound", error: "" }, { ok: false, text: "Your team's Corvex refused the message (chat_key_bound)." }],
])("a post to the team's vault answered %j reads %j", (answer, outcome) => {
  expect(teamPostOutcome(answer)).toEqual(outcome);
});

test("a post goes to every agent here, one agent here, or an agent on a host in its project there", () => {
  const agents = [
    { agent_id: "builder-1", project_root: "/p" },
    { agent_id: "builder-1", machine: "big-box", project_root: "/home/pat/app" },
    { agent_id: "tester", machine: "big-box" },
  ];
  expect(agents.map(targetValue)).toEqual(["builder-1", "builder-1@@big-box", "tester@@big-box"]);
  expect(postTarget("", agents, "/p")).toEqual({ to: [], projectRoot: "/p" });
  expect(postTarget("builder-1", agents, "/p")).toEqual({ to: ["builder-1"], projectRoot: "/p" });
  expect(postTarget("builder-1@@big-box", agents, "/p")).toEqual({ to: ["builder-1"], host: "big-box", projectRoot: "/home/pat/app" });
  expect(postTarget("tester@@big-box", agents, "/p")).toEqual({ to: ["tester"], host: "big-box" });
  expect(postTarget("", agents, undefined)).toEqual({ to: [] });
});

describe("a diary's line", () => {
  // The rows as bus_diaries answers them: the newest entry first.
  const diary = {
    agent_id: "a-7",
    agent_type: "reviewer",
    project_root: "/w/api",
    updated_at: "2026-12-19T10:00:00Z",
    entries: [
      { type: "decision", content: "Keep the old parser.", context: null, at: "2026-12-19T09:59:00Z" },
      { type: "note", content: "Read the parser.", context: "src/parse.ts", at: "2026-12-19T09:00:00Z" },
    ],
  };
  test.each([
    ["a written diary", diary, { who: "a-7 (reviewer)", at: "2026-12-19T10:00:00Z", summary: "decision: Keep the old parser." }],
    ["no stamp of its own", { ...diary, agent_type: null, updated_at: null }, { who: "a-7", at: "2026-12-19T09:59:00Z", summary: "decision: Keep the old parser." }],
    ["no entry yet", { ...diary, updated_at: null, entries: [] }, { who: "a-7 (reviewer)", at: null, summary: "" }],
  ])("%s", (_name, d, want) => {
    expect(diaryLine(d)).toEqual(want);
  });
});

test("a host's bus read: its rows replace that host's, a failure keeps them and says why", () => {
  const here: BusMessage = { id: "h1", from: "me", to: null, message: "here", timestamp: "2026-12-19T09:00:00Z" };
  let s = busReduce(emptyBus(), { type: "snapshot", doc: { ok: true, agents: [{ agent_id: "local-1" }], messages: [here] } });
  s = busReduce(s, { type: "host", host: "box", doc: { ok: true, agents: [{ agent_id: "far-1" }], messages: [{ id: "b1", from: "far-1", to: null, message: "there", timestamp: "2026-12-19T09:01:00Z" }] } });
  expect(s.agents.map((a) => [a.agent_id, a.machine])).toEqual([["local-1", undefined], ["far-1", "box"]]);
  expect(s.messages.map((m) => [m.id, m.machine])).toEqual([["h1", undefined], ["b1", "box"]]);
  expect(s.hosts.box).toEqual({ error: null, degraded: null });

  s = busReduce(s, { type: "host", host: "box", doc: { ok: false, error: "offline: box did not answer.", host: "box" } as never });
  expect(s.hosts.box).toEqual({ error: "offline: box did not answer.", degraded: null });
  expect(s.agents.map((a) => a.agent_id)).toEqual(["local-1", "far-1"]);
  expect(s.error).toBeNull();

  s = busReduce(s, { type: "host", host: "box", doc: { ok: true, agents: [], messages: [], degraded: { reason: "bus list --all is not known", roots: 2, failed: [{ root: "/srv/b", error: "no such folder" }] } } });
  expect(s.hosts.box).toEqual({ error: null, degraded: "Read project by project (bus list --all is not known); 1 of 2 could not be read: /srv/b: no such folder." });
  expect(s.agents.map((a) => a.agent_id)).toEqual(["local-1"]);
});
