import { afterEach, describe, expect, it } from "vitest";
import { absoluteIn, answerOf, receiptRows, checkpointRows, fixActionOf, healthView, knownIds, overlayRows, rememberIds, reportView, sessionUsage, undoOf, usageView, withKnown, type Usage } from "./intel";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";

const usage = (over: Partial<Usage> = {}): Usage => ({
  found: true, reads: 0, searches: 0, shell: 0, recalls: 0, edits: 0, other: 0, kept_out: 0, all_calls: 0,
  saved: null, original: null, cv_ids: [], waste: [], stats: "", stats_why: null, ...over,
});

describe("a session's use of Corvex", () => {
  it.each<[string, Partial<Usage>, string]>([
    ["no transcript", { found: false }, "No transcript of this session was found yet, so its tool calls are not counted."],
    ["no calls", {}, "No tool calls yet."],
    ["calls through Corvex", { reads: 3, searches: 1, all_calls: 10, kept_out: 1 }, "4 of 10 tool calls went through Corvex; 1 full output was kept out of the context."],
  ])("%s", (_, u, calls) => expect(usageView(usage(u)).calls).toBe(calls));

  it.each<[string, Partial<Usage>, string]>([
    ["its own figures", { stats: "ok", saved: 2500, original: 10000, cv_ids: ["s-1"] }, "Corvex saved 2.5k of 10.0k input tokens (25%)."],
    ["figures of several sessions", { stats: "ok", saved: 10, original: 0, cv_ids: ["a", "b"] }, "Corvex saved 10 of 0 input tokens, over 2 Corvex sessions."],
    ["an older companion", { stats: "unsupported", stats_why: "This Corvex version has no session.stats yet. It comes with a Corvex update." }, "This Corvex version has no session.stats yet. It comes with a Corvex update."],
    ["no figures", { stats: "none", stats_why: "Corvex's service did not answer." }, "No savings figures: Corvex's service did not answer."],
    ["a host session", { stats: "" }, "Savings are counted for sessions on this computer only."],
  ])("savings from %s", (_, u, saved) => expect(usageView(usage(u)).saved).toBe(saved));

  it("names each waste with what to look at, and leaves out families without calls", () => {
    const v = usageView(usage({ reads: 2, shell: 1, all_calls: 3, waste: [
      { kind: "reread", target: "/w/app/src/big.ts", count: 5, ts: "" },
      { kind: "failing", target: "make test", count: 3, ts: "2026-12-19T10:00:00Z" },
    ] }));
    expect(v.families).toEqual([{ label: "reads", count: 2 }, { label: "shell commands", count: 1 }]);
    expect(v.waste).toEqual(["/w/app/src/big.ts was read 5 times without a change in between.", "make test failed 3 times in a row (last at 2026-12-19T10:00:00Z)."]);
  });
});

describe("the health page's fixes", () => {
  it.each<[string[], string | null]>([
    [["cor-vex setup --fix"], "setup-fix"],
    [["cor-vex  doctor --fix "], "doctor-fix"],
    [["cor-vex security secrets off"], "secrets-off"],
    [["cor-vex proxy disable"], "proxy-disable"],
    [["cor-vex update --rollback"], "update-rollback"],
    [["cor-vex update --unpin"], "update-unpin"],
    [["cor-vex update 3.12.18"], "update-to:3.12.18"],
    [["cor-vex update --pin 3.12.17"], "update-pin:3.12.17"],
    [["cor-vex update latest"], null],
    [["cor-vex setup --fix", "cor-vex doctor"], null],
    [["rm -rf ~/.cor-vex"], null],
    [[], null],
  ])("%j runs as %s", (commands, id) => expect(fixActionOf(commands)).toBe(id));

  it("sums the check up and keeps each attention entry with its advice", () => {
    const advice = { id: "setup", title: "Repair the setup", severity: "error", detail: "The hooks are missing.", actions: [{ label: "Repair", changes: "Writes the hooks.", commands: ["cor-vex setup --fix"] }] };
    const v = healthView({ checked_at: 1, version: "3.12.17", doctor: { passed: 7, total: 8, needs_attention: 1, attention: [{ name: "Hooks", detail: "not installed", advice }], listed: 8 }, doctor_error: null, integrations: [], integrations_error: null })!;
    expect(v.summary).toBe("Corvex 3.12.17: 7 of 8 checks pass; 1 needs your attention.");
    expect(v.attention[0]!.advice!.actions[0]!.commands).toEqual(["cor-vex setup --fix"]);
    expect(healthView({ version: null, doctor: null, doctor_error: "cor-vex is not on the login PATH.", integrations: null, integrations_error: null })).toMatchObject({
      summary: "Corvex's check did not run.",
      problems: ["cor-vex is not on the login PATH."],
    });
  });
});

describe("the context card's lists", () => {
  it("reads answers as the document or the sentence, telling an update apart", () => {
    expect(answerOf({ state: "ok", via: "cli", doc: { kind: "overlays.list" } })).toEqual({ doc: { kind: "overlays.list" } });
    expect(answerOf({ state: "error", via: null, why: "No project folder for this session." })).toEqual({ say: "No project folder for this session.", update: false });
    expect(answerOf({ state: "unsupported", why: "This Corvex version has no overlays.list yet." })).toMatchObject({ update: true });
    expect(answerOf(null)).toEqual({ say: "Corvex gave no answer.", update: false });
  });

  it("lists overlays and checkpoints under the names the companion uses", () => {
    expect(overlayRows({ kind: "overlays.list", overlays: [{ path: "vendor/big.js", kind: "exclude", reason: "kept out" }, { target: "/w/app/README.md", action: "pin" }, { kind: "pin" }] })).toEqual([
      { path: "vendor/big.js", kind: "exclude", reason: "kept out" },
      { path: "/w/app/README.md", kind: "pin", reason: "" },
    ]);
    expect(checkpointRows({ items: [{ id: "cp-1", message: "before refactor", created_at: "10:00" }, { message: "no ref" }] })).toEqual([{ ref: "cp-1", message: "before refactor", at: "10:00" }]);
    expect(overlayRows("nonsense")).toEqual([]);
  });

  it.each([
    ["pin", "unpin"],
    ["pinned", "unpin"],
    ["exclude", "include"],
    ["never_send", "include"],
    ["set_view", null],
  ])("a %s is taken back with %s", (kind, undo) => expect(undoOf(kind)).toBe(undo));

  it("makes a target absolute inside the project", () => {
    expect(absoluteIn("/w/app/", "./vendor/x.js")).toBe("/w/app/vendor/x.js");
    expect(absoluteIn("/w/app", "/w/app/a")).toBe("/w/app/a");
  });

  it("reads the attach report's lines, hooks and governor included", () => {
    const part = (on: boolean, value: string, why: string, retry = false) => ({ on, value, why, retry });
    const v = reportView({ agent: "claude", mode: "replace", mode_why: "You chose Replace for this project.", session_id: "s-1", mcp: part(true, "Session", "Its MCP server is in the session's configuration."), hooks: part(true, "Session", "Its hooks run in this session."), governor: part(false, "Off", "The governor is off."), proxy: part(false, "Not here", "No proxy answered.", true), calls: null, drift: "The hook set was made with Corvex 3.12.16." })!;
    expect(v.mode).toBe("Replace: You chose Replace for this project.");
    expect(v.lines.map((l) => [l.name, l.on, l.retry])).toEqual([["MCP server", true, false], ["Hooks", true, false], ["Governor", false, false], ["Model proxy", false, true]]);
    expect(v.drift).toContain("3.12.16");
    expect(reportView(null)).toBeNull();
  });
});

describe("the sessions' value receipts", () => {
  it("says a broken ledger first, and why a session has no receipt", () => {
    expect(
      receiptRows([
        { via: "cli", receipt: { kind: "session.value", session_id: "s-1", saved_usd: 0.42, tokens_saved: 1200, ledger: { intact: false }, chain_broken: true } },
        { via: "cli", receipt: { kind: "session.value", session_id: "s-2", saved_usd: 0.1, chain_broken: false } },
        { via: null, receipt: { session_id: "s-3", error: "This Corvex version has no session.value yet.", unsupported: true } },
        { via: "service", receipt: { session_id: "s-4", error: "Corvex gave no answer." } },
      ]),
    ).toEqual([
      { session: "s-1", text: "Its ledger does not check out: these figures may have been changed. saved usd 0.42 · tokens saved 1200", broken: true },
      { session: "s-2", text: "saved usd 0.1", broken: false },
      { session: "s-3", text: "This Corvex version has no session.value yet.", broken: false },
      { session: "s-4", text: "Corvex gave no answer.", broken: false },
    ]);
    expect(receiptRows(null)).toEqual([]);
  });
});

describe("the gateway ids seen for a session", () => {
  it.each<[string, string[], string[], string[]]>([
    ["new ids after the earlier ones", ["a"], ["b", "c"], ["a", "b", "c"]],
    ["an id seen again moves last, once", ["a", "b"], ["a"], ["b", "a"]],
    ["the session's own key is not among them", [], ["own", "b"], ["b"]],
    ["the last eight", ["1", "2", "3", "4", "5", "6"], ["7", "8", "9", "10"], ["3", "4", "5", "6", "7", "8", "9", "10"]],
  ])("%s", (_n, before, ids, want) => expect(withKnown(before, "own", ids)).toEqual(want));

  it("are kept per session across reads", () => {
    localStorage.clear();
    expect(knownIds("s1")).toEqual([]);
    rememberIds("s1", ["s1", "cv-a"]);
    rememberIds("s2", ["cv-z"]);
    rememberIds("s1", ["cv-b"]);
    expect(knownIds("s1")).toEqual(["cv-a", "cv-b"]);
    expect(knownIds("s2")).toEqual(["cv-z"]);
    localStorage.setItem("corvex.usage.known", "not json");
    expect(knownIds("s1")).toEqual([]);
  });
});

describe("asking a session's gateway usage", () => {
  afterEach(() => setNative(undefined));
  it("passes the ids an earlier answer counted, and only those", async () => {
    localStorage.clear();
    const answers = [usage({ stats: "ok", saved: 10, original: 100, cv_ids: ["own", "cv-a", "cv-b"] }), usage({ stats: "none", cv_ids: ["cv-a", "cv-b"] }), usage({ stats: "none" })];
    const bridge = new RecordingBridge().on("corvex_usage", () => answers.shift());
    setNative(bridge);
    const at = { cwd: "/p", id: "abc-123", key: "own" };
    await sessionUsage(at);
    await sessionUsage(at);
    await sessionUsage({ ...at, key: "other" });
    expect(bridge.callsOf("corvex_usage")).toEqual([
      { ...at, known: [] },
      { ...at, known: ["cv-a", "cv-b"] },
      { ...at, key: "other", known: [] },
    ]);
  });
});
