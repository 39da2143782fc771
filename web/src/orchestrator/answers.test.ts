import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ALREADY, LAPSED, noteGateAnswered } from "../state/gateLapse";
import { toasts } from "../state/toasts";
import { asker, setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { needs, resolveNeed } from "../state/needs";
import { type Session, removeSession, sessions, upsertSession } from "../state/sessions";
import { cards, clearCards } from "./cards";
import { hearGate } from "./gate";
import { PERMIT_LIMIT_MS, answerPermit, permit } from "./permits";
import { answerCheck, answerSecret, hearSecretClosed, hearSecretRequest, secretCards } from "./secrets";
import { resetOrchestrator, setRules } from "./store";
import { addKnownRoots } from "../state/projects";
import { ruledRoots } from "./find";
import { forgetHostNames, loadHostNames } from "../state/hostNames";

let bridge: RecordingBridge;

beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});

afterEach(() => {
  for (const s of [...sessions.list]) removeSession(s.id);
  for (const n of [...needs.items]) resolveNeed(n.key);
  for (const c of [...secretCards.list]) hearSecretClosed({ id: c.id });
  clearCards();
  resetOrchestrator();
  forgetHostNames();
  setNative(undefined);
});

function seed(s: Partial<Session> & { id: string; title: string }): void {
  upsertSession({ kind: "claude-stream", agent: "claude", cwd: "/w/api", projectRoot: "/w/api", state: "idle", createdAt: 1, ...s });
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("queen-permit", () => {
  // [the calling conversation asks first, the page-wide switch, authority of /w/api, tool, args, allowed]
  type Row = [boolean | undefined, boolean, "observe" | "organise" | "execute" | undefined, string, Record<string, unknown>, boolean];
  const MSG = { session: "API" };
  const rows: Row[] = [
    // The conversation's own flag decides, not the page's switch.
    [false, false, undefined, "cloud_message_session", MSG, true],
    [false, true, undefined, "cloud_message_session", MSG, true],
    [true, false, undefined, "cloud_message_session", MSG, false],
    [true, false, undefined, "cloud_restart_session", MSG, false],
    [true, false, undefined, "cloud_set_role", MSG, false],
    [false, false, undefined, "cloud_restart_session", MSG, true],
    [false, false, undefined, "cloud_set_role", MSG, true],
    [true, false, "organise", "cloud_message_session", MSG, false],
    // Execute lets the four go ahead, also for a conversation that asks.
    [true, false, "execute", "cloud_message_session", MSG, true],
    [true, false, "execute", "cloud_restart_session", MSG, true],
    [true, false, "execute", "cloud_set_role", MSG, true],
    [true, false, "execute", "cloud_start_session", { cwd: "/w/api/" }, true],
    // Observe: never without the person.
    [false, false, "observe", "cloud_message_session", MSG, false],
    [true, false, "observe", "cloud_restart_session", MSG, false],
    [false, false, "observe", "cloud_start_session", { cwd: "/w/api" }, false],
    // A start asks, unless the folder is execute or allowed.
    [false, false, undefined, "cloud_start_session", { cwd: "/w/api" }, false],
    // Closing is never permitted here: it always gets its card.
    [true, false, "execute", "cloud_close_session", MSG, false],
    [false, false, "execute", "cloud_close_session", MSG, false],
    [false, false, undefined, "cloud_move_everything", {}, false],
    // A conversation the page does not know counts as asking.
    [undefined, false, undefined, "cloud_message_session", MSG, false],
    // A session nobody knows.
    [false, false, undefined, "cloud_set_role", { session: "ghost" }, false],
  ];
  test.each(rows)("conversation asks %s, switch %s, authority %s: %s %j → %s", (asks, askFirst, authority, tool, args, allowed) => {
    seed({ id: "s1", title: "API" });
    if (asks !== undefined) seed({ id: "q1", title: "General", orchestrator: true, queenAsk: asks });
    setRules({ askFirst, ...(authority ? { authority: { "/w/api": authority } } : {}) });
    const got = permit({ id: 1, tool, args, ws_session: "q1" });
    expect(got.allow).toBe(allowed);
    if (allowed) expect(got.folder).toBe("api");
  });

  test.each([
    ["a restart, the project allowed, the conversation asking", true, "cloud_restart_session", { session: "API" }, true],
    ["a start by the project's name, the project allowed", false, "cloud_start_session", { cwd: "api" }, true],
    ["a start here, another project allowed", false, "cloud_start_session", { cwd: "/w/api" }, false],
  ])("the allow list: %s", (_what, asks, tool, args, allowed) => {
    seed({ id: "s1", title: "API" });
    seed({ id: "q1", title: "General", orchestrator: true, queenAsk: asks });
    setRules({ allowWithout: [String(tool === "cloud_start_session" && allowed === false ? "/w/web" : "/w/api")] });
    expect(permit({ id: 1, tool, args, ws_session: "q1" }).allow).toBe(allowed);
  });

  // The allowed folder /w/api is on this computer; /w/web is known on the host build.
  test.each([
    ["the allowed folder, no host named", { cwd: "/w/api" }, true],
    ["the allowed folder, this computer by name", { cwd: "/w/api", host: "local" }, true],
    ["the allowed folder's path on a host", { cwd: "/w/api", host: "build" }, false],
    ["the allowed folder's path on a host by its label", { cwd: "/w/api", host: "Build box" }, false],
    ["the allowed folder's path on a host the settings do not list", { cwd: "/w/api", host: "elsewhere" }, false],
    ["the allowed folder by name", { cwd: "api" }, true],
    ["the allowed folder by name, on a host", { cwd: "api", host: "build" }, false],
    ["a session renamed to the allowed folder's name, by that name", { cwd: "Api" }, true],
    ["the host's allowed folder, by its alias", { cwd: "/w/web", host: "build" }, true],
    ["the host's allowed folder, by its label", { cwd: "/w/web", host: "build box" }, true],
    ["the host's allowed folder, no host named", { cwd: "/w/web" }, true],
    ["the host's allowed folder's path on this computer", { cwd: "/w/web", host: "local" }, false],
  ])("a start's place: %s", (_what, args, allowed) => {
    const stop = addKnownRoots(ruledRoots);
    seed({ id: "q1", title: "General", orchestrator: true, queenAsk: true });
    seed({ id: "s1", title: "api", cwd: "/w/secret", projectRoot: "/w/secret" });
    seed({ id: "s2", title: "Web", cwd: "/w/web", projectRoot: "/w/web", host: "build" });
    setRules({ allowWithout: ["/w/api", "/w/web"] });
    const hosts = { registry: { hosts: [{ alias: "build", label: "Build box" }] }, aliases: ["build"] };
    const got = permit({ id: 1, tool: "cloud_start_session", args, ws_session: "q1" }, hosts);
    stop();
    expect(got.allow).toBe(allowed);
  });

  test("the answer goes back well within the native side's 4 s, as {allow, folder}", async () => {
    expect(PERMIT_LIMIT_MS).toBeLessThan(4000);
    setRules({ allowWithout: ["/w/api"] });
    const stop = asker.register("queen-permit", { limitMs: PERMIT_LIMIT_MS, answer: answerPermit });
    await asker.take("queen-permit", { id: 41, tool: "cloud_start_session", args: { cwd: "/w/api" }, ws_session: "q1" });
    stop();
    expect(bridge.callsOf("queen_reply")).toEqual([{ id: 41, result: { allow: true, folder: "api" } }]);
  });

  // A page slowed by load must still answer inside the native side's few
  // seconds: nothing the answer needs is read first.
  test("the answer needs no round trip: a hosts read that never ends holds nothing up", async () => {
    seed({ id: "q1", title: "General", orchestrator: true, queenAsk: true });
    seed({ id: "s2", title: "Web", cwd: "/w/web", projectRoot: "/w/web", host: "build" });
    setRules({ allowWithout: ["/w/api", "/w/web"] });
    const stopRoots = addKnownRoots(ruledRoots);
    let reads = 0;
    bridge.on("remote_hosts_load", () => (++reads === 1 ? { registry: { hosts: [{ alias: "build", label: "Build box" }] }, aliases: ["build"], damaged: null } : new Promise(() => {})));
    await loadHostNames();
    const stop = asker.register("queen-permit", { limitMs: PERMIT_LIMIT_MS, answer: answerPermit });
    void asker.take("queen-permit", { id: 42, tool: "cloud_start_session", args: { cwd: "/w/web", host: "Build box" }, ws_session: "q1" });
    void asker.take("queen-permit", { id: 43, tool: "cloud_start_session", args: { cwd: "/w/api" }, ws_session: "q1" });
    for (let i = 0; i < 5; i++) await flush();
    stop();
    stopRoots();
    expect(bridge.callsOf("queen_reply")).toEqual([
      { id: 42, result: { allow: true, folder: "web" } },
      { id: 43, result: { allow: true, folder: "api" } },
    ]);
  });

  // Before the hosts were read, a host's label cannot be told from its alias.
  test.each([
    ["a host by its label", { cwd: "/w/web", host: "Build box" }, false],
    ["a host by its alias", { cwd: "/w/web", host: "build" }, false],
    ["this computer by name", { cwd: "/w/api", host: "this computer" }, true],
    ["no host named", { cwd: "/w/api" }, true],
  ])("the hosts never read, a start on %s: allowed %s", (_what, args, allowed) => {
    seed({ id: "q1", title: "General", orchestrator: true, queenAsk: true });
    seed({ id: "s2", title: "Web", cwd: "/w/web", projectRoot: "/w/web", host: "build" });
    setRules({ allowWithout: ["/w/api", "/w/web"] });
    const stopRoots = addKnownRoots(ruledRoots);
    const got = answerPermit({ id: 44, tool: "cloud_start_session", args, ws_session: "q1" });
    stopRoots();
    expect(got).toEqual({ result: allowed ? { allow: true, folder: "api" } : { allow: false } });
  });
});

describe("approval cards", () => {
  const ask = (request_id: string) => ({
    ws_session: "q1",
    agent: "goose",
    driver: "acp",
    event: { type: "needs_permission", request_id, tool: "cloud_close_session", detail: "API", input: { session: "API" }, options: [] },
  });

  test("a gate card shows in the view and the inbox; Deny answers agent_respond deny", async () => {
    seed({ id: "q1", title: "General", orchestrator: true });
    seed({ id: "s1", title: "API" });
    hearGate(ask("cloud-gate-3"));
    expect(cards.list.map((c) => c.title)).toEqual(["General wants to close a session"]);
    const need = needs.items.find((n) => n.kind === "permission")!;
    // The target as the call's one resolver finds it, field by field, then every member.
    expect(need.target).toEqual({ title: "API", folder: "/w/api" });
    expect(need.detail).toBe("Session: API");
    need.actions!.find((a) => a.label === "Deny")!.run();
    await flush();
    expect(bridge.callsOf("agent_respond")).toEqual([{ id: "q1", requestId: "cloud-gate-3", optionId: "deny" }]);
    expect(cards.list).toEqual([]);
    expect(needs.items).toEqual([]);
  });

  // [minutes the card was open, answered before by the page, what the person hears]
  test.each([
    [9, false, [LAPSED]],
    [8.9, false, []],
    [9, true, []],
  ])("an Allow %s minutes on, answered before %s: the toasts say %j", async (minutes, before, said) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      seed({ id: "q1", title: "General", orchestrator: true });
      seed({ id: "s1", title: "API" });
      bridge.on("agent_respond", () => Promise.reject(ALREADY));
      hearGate(ask("cloud-gate-5"));
      if (before) noteGateAnswered("q1", "cloud-gate-5");
      vi.setSystemTime(Date.now() + minutes * 60_000);
      const before_ = toasts.items.length;
      needs.items.find((n) => n.kind === "permission")!.actions!.find((a) => a.label === "Allow")!.run();
      for (let i = 0; i < 5; i++) await flush();
      expect(toasts.items.slice(before_).map((t) => t.text)).toEqual(said);
    } finally {
      vi.useRealTimers();
    }
  });

  test("with the chat view showing the same card, the inbox holds one entry, and it carries the answers", async () => {
    const { startChatStore, forgetChat } = await import("../chat/store");
    const { listen } = await import("../bridge");
    seed({ id: "q1", title: "General", orchestrator: true, kind: "acp", agent: "goose" });
    seed({ id: "s1", title: "API" });
    const stopChat = startChatStore();
    const stopGate = listen("agent-event", (env) => hearGate(env as Parameters<typeof hearGate>[0]));
    const card = ask("cloud-gate-8");
    bridge.emit("agent-event", { ...card, event: { ...card.event, options: [{ id: "allow", label: "Allow", kind: "allow_once" }, { id: "deny", label: "Deny", kind: "reject_once" }] } });
    expect(needs.items.map((n) => [n.key, n.actions?.map((a) => a.label)])).toEqual([["agent:q1:cloud-gate-8", ["Allow", "Deny"]]]);
    needs.items[0]!.actions![0]!.run();
    await flush();
    expect(bridge.callsOf("agent_respond")).toEqual([{ id: "q1", requestId: "cloud-gate-8", optionId: "allow" }]);
    stopGate();
    stopChat();
    forgetChat("q1");
  });

  test("an agent's own permission request is left to the chat view", () => {
    hearGate(ask("tu-9"));
    expect(cards.list).toEqual([]);
  });

  test("the end of the turn takes away cards the native side already settled", () => {
    hearGate(ask("cloud-gate-4"));
    hearGate({ ws_session: "q1", event: { type: "turn_end" } });
    expect(cards.list).toEqual([]);
    expect(needs.items).toEqual([]);
  });
});

describe("secret requests", () => {
  test("the check names the session, its project and host, and the held sessions that are gone", () => {
    seed({ id: "s1", title: "API", host: "box" });
    expect(answerCheck({ id: 1, session: "s1", kind: "worker", held: ["s1", "s-old"] })).toEqual({
      result: { label: "API", project: "/w/api", host: "box", trusted: true, gone: ["s-old"] },
    });
    expect(answerCheck({ id: 2, session: "s9", kind: "external", held: [] })).toEqual({ result: { label: "s9", project: "", host: "", trusted: false, gone: [] } });
  });

  test("a card asks once; Allow sends the pasted value with secret_answer and nothing of it stays", async () => {
    seed({ id: "s1", title: "API" });
    bridge.on("secret_sources", { op: false, keychain: false, vault: "Keychain", items: [], grant: null, setup: "", ttl: 300 });
    hearSecretRequest({ id: 5, session: "s1", kind: "worker", name: "GITHUB_TOKEN", purpose: "Push the branch.", scope: "once", label: "API", project: "/w/api", host: "" });
    expect(needs.items.map((n) => [n.kind, n.title])).toEqual([["secret", "API asks for GITHUB_TOKEN"]]);
    await flush();
    expect(secretCards.list[0]!.sources?.ttl).toBe(300);
    expect(await answerSecret(5, { allow: true, scope: "session", source: "paste", value: "ghp_x" })).toBe(true);
    expect(bridge.callsOf("secret_answer")).toEqual([{ id: 5, answer: { allow: true, scope: "session", source: "paste", value: "ghp_x" } }]);
    expect(secretCards.list).toEqual([]);
    expect(needs.items).toEqual([]);
    expect(JSON.stringify(secretCards)).not.toContain("ghp_x");
  });

  test("a refused answer keeps the card with its sentence; a closed request takes it away", async () => {
    bridge.refuse("secret_answer", "Pick where the value comes from.");
    hearSecretRequest({ id: 6, session: "s1", kind: "worker", name: "NPM_TOKEN", purpose: "Publish.", scope: "once" });
    expect(await answerSecret(6, { allow: true })).toBe(false);
    expect(secretCards.list[0]).toMatchObject({ id: 6, error: "Pick where the value comes from.", busy: false });
    hearSecretClosed({ id: 6, name: "NPM_TOKEN" });
    expect(secretCards.list).toEqual([]);
    expect(needs.items).toEqual([]);
  });

  test("Deny from the inbox answers allow false", async () => {
    hearSecretRequest({ id: 7, session: "s1", kind: "queen", name: "X", purpose: "p", scope: "project" });
    needs.items[0]!.actions!.find((a) => a.label === "Deny")!.run();
    await flush();
    expect(bridge.callsOf("secret_answer")).toEqual([{ id: 7, answer: { allow: false } }]);
  });
});
