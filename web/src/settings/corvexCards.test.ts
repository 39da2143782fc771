import { describe, expect, it } from "vitest";
import { capsView, checkSentence, companionView, connectPairs, connectSentence, enforcedView, historyRows, offeredWhy, policiesView, postureView, providersView, savingsView, servicesView, versionsView } from "./corvexCards";

describe("the version card", () => {
  it.each([
    [
      "a companion that updates itself",
      { state: "ok", via: "cli", current: "1.4.2", active: "1.4.2", kept: "1.4.1", receipt: null, pinned: null, auto_update: true, notify_only: false, pinned_here: null },
      { sentence: "Corvex 1.4.2 is installed.", badges: ["updates itself"], notes: ["1.4.1 is kept to go back to."] },
    ],
    [
      "pinned here while another runs",
      { state: "ok", current: "1.4.2", active: "1.5.0", kept: null, pinned: "1.4.2", auto_update: false, notify_only: false, pinned_here: "1.4.0" },
      { sentence: "Corvex 1.4.2 is installed. 1.5.0 is the one running.", badges: ["updates by hand", "pinned"], notes: ["This computer is pinned to 1.4.0; 1.4.2 runs now.", "Corvex keeps itself at 1.4.2."] },
    ],
    [
      "an update status it does not offer",
      { state: "unsupported", why: "Corvex on this host has no update status.", current: "1.2.0", kept: null, pinned_here: null },
      { sentence: "Corvex 1.2.0 was seen at the last check.", badges: ["no update status"], notes: ["Corvex on this host has no update status."] },
    ],
    ["a failed read", { state: "error", current: null, kept: null, pinned_here: null }, { sentence: "The companion's version is not known.", badges: ["could not read"], notes: ["Corvex gave no update document."] }],
  ])("%s", (_name, doc, want) => {
    const v = versionsView(doc);
    expect({ sentence: v.sentence, badges: v.badges.map((b) => b.text), notes: v.notes }).toEqual(want);
  });
});

describe("the version card beside what the companion said of itself", () => {
  const installed = companionView({ state: "ok", version: "cor-vex 0.0.0-fake", need: "3.12.15", pin: "3.12.17", reason: null, path: "~/.local/bin/cor-vex" });
  it("gives the installed version instead of calling it unknown", () => {
    const v = versionsView({ state: "unsupported", why: "The installed Corvex cannot show its update status yet. It comes with a Corvex update.", current: null, kept: null, pinned_here: null }, installed);
    expect(v.sentence).toBe("Corvex 0.0.0-fake is installed.");
    expect(v.notes).toEqual(["The installed Corvex cannot show its update status yet. It comes with a Corvex update."]);
  });
  it.each([
    ["the native sentence", { state: "unsupported", why: "Corvex is not installed on this computer.", current: null, kept: null, pinned_here: null }, undefined],
    ["what the companion card found", { state: "unsupported", why: "The installed Corvex cannot show its update status yet. It comes with a Corvex update." }, companionView({ state: "missing", version: null, need: "3.12.15", pin: "3.12.17", reason: "cor-vex not found on the login PATH", path: null })],
  ])("says that Corvex is not installed from %s", (_from, doc, local) => {
    const v = versionsView(doc, local);
    expect({ sentence: v.sentence, badges: v.badges.map((b) => b.text), notes: v.notes }).toEqual({
      sentence: "Corvex is not installed on this computer, so there are no versions to show.",
      badges: ["not installed"],
      notes: [],
    });
  });
});

describe("the companion card in words", () => {
  const base = { need: "3.12.15", pin: "3.12.17" };
  const terms = "This app works with Corvex 3.12.15 or newer; it sets sessions up for 3.12.17, the version whose hooks it brings.";
  it.each([
    [
      "installed",
      { ...base, state: "ok", version: "cor-vex 3.12.17 (2026-11-02)", reason: null, path: "~/.local/bin/cor-vex" },
      { sentence: "Corvex 3.12.17 is installed at ~/.local/bin/cor-vex.", badge: "installed", notes: [terms], detail: null },
    ],
    [
      "too old",
      { ...base, state: "old", version: "cor-vex v3.10.0", reason: null, path: null },
      { sentence: "Corvex 3.10.0 is installed, but it is older than 3.12.15, the oldest this app works with.", badge: "too old", notes: [terms, "Update Corvex to 3.12.17, then press Ask it again."], detail: null },
    ],
    [
      "missing",
      { ...base, state: "missing", version: null, reason: "cor-vex not found on the login PATH", path: null },
      { sentence: "Corvex is not installed on this computer.", badge: "not installed", notes: [terms, "Once it is installed, press Ask it again."], detail: "cor-vex not found on the login PATH" },
    ],
    [
      "found off the login PATH",
      { ...base, state: "unknown", version: null, reason: "/home/ana/.cargo/bin/cor-vex is there, but not on the login PATH", path: null },
      { sentence: "Whether Corvex works on this computer is not known: it did not say its version.", badge: "not known", notes: [terms], detail: "/home/ana/.cargo/bin/cor-vex is there, but not on the login PATH" },
    ],
  ])("%s", (_name, doc, want) => {
    const c = companionView(doc);
    expect({ sentence: c.sentence, badge: c.badge.text, notes: c.notes, detail: c.detail }).toEqual(want);
    // No bare key or value reaches the person.
    for (const line of [c.sentence, ...c.notes]) expect(line).not.toMatch(/\b(Need|Pin|Version) /);
  });
});

describe("the posture card", () => {
  it("reads both switches, an unsupported read and a failed one", () => {
    const lines = (doc: unknown) => postureView(doc).map((l) => [l.name, l.badge.text, l.sentence]);
    expect(lines({ security: { state: "ok", via: "cli", doc: { kind: "security.status", secrets: { scanning: true } } }, telemetry: { state: "ok", doc: { enabled: false } } })).toEqual([
      ["Secret scanning", "on", "Secret scanning is on."],
      ["Telemetry", "off", "Telemetry is off."],
    ]);
    expect(lines({ security: { state: "error", via: "cli", why: "Corvex's service did not answer." }, telemetry: { state: "unsupported", why: "No telemetry here." } })).toEqual([
      ["Secret scanning", "could not read", "Corvex's service did not answer."],
      ["Telemetry", "not offered", "No telemetry here."],
    ]);
    expect(lines({ security: { state: "ok", doc: {} } })).toEqual([
      ["Secret scanning", "unknown", "Corvex did not say whether secret scanning is on."],
      ["Telemetry", "could not read", "Corvex gave no answer."],
    ]);
  });
});

describe("the capabilities card", () => {
  it("says how Corvex is reached, what it offers and how knowledge is changed", () => {
    const v = capsView({ service: true, local_read: true, version: "2.0.1", tools: ["ctx_read", "ctx_search"], knowledge: { remember: "socket", edit: "tool", relate: null, remove: "tool" }, policies: true, policy_layers: false, providers: true, provider_check: false });
    expect(v.sentence).toBe("Corvex 2.0.1 answers through its local service.");
    expect(v.offers.map((b) => [b.text, b.tone])).toEqual([
      ["policy list", "ok"],
      ["policy layers", "quiet"],
      ["provider list", "ok"],
      ["provider checks", "quiet"],
    ]);
    expect(v.knowledge).toBe("Knowledge can be changed from the app: remember (service), edit (tool), remove (tool).");
    expect(v.tools).toEqual(["ctx_read", "ctx_search"]);
    const off = capsView({ service: false, local_read: false, version: null, tools: null, knowledge: {}, policies: false });
    expect(off.sentence).toContain("cannot be reached");
    expect(off.offers).toEqual([]);
    expect(capsView({ service: true, local_read: false, knowledge: {} }).knowledge).toBe("Knowledge cannot be changed from the app.");
  });
});

describe("the enforced session policy", () => {
  it.each([
    [{ available: false }, "not available"],
    [{ available: true, installed: true }, "enforced"],
    [{ available: true, installed: null }, "not installed"],
    [{ available: true, installed: false }, "not installed"],
    [{ available: true, installed: { name: "strict" } }, "enforced"],
  ])("%j", (answer, badge) => {
    expect(enforcedView(answer).badge.text).toBe(badge);
  });
  it("names the policy when Corvex does", () => {
    expect(enforcedView({ available: true, installed: "strict" }).sentence).toBe("Corvex enforces the session policy strict on this computer.");
  });
});

describe("the project's lists", () => {
  it("lists providers with their state, and says why when not offered", () => {
    const doc = { contract: "local-read/1", kind: "providers.list", providers: [{ id: "github", name: "GitHub", connected: true }, { id: "jira", configured: false, description: "Issues" }, "postgres", { nothing: 1 }] };
    expect(providersView({ available: true, doc })).toEqual({
      items: [
        { id: "github", title: "GitHub", detail: "", badge: { text: "connected", tone: "ok" } },
        { id: "jira", title: "jira", detail: "Issues", badge: { text: "not set up", tone: "quiet" } },
        { id: "postgres", title: "postgres", detail: "", badge: null },
      ],
    });
    expect(providersView({ available: false, why: "Corvex on this host does not list its providers yet.", code: "not_offered" })).toEqual({ why: "Corvex on this host does not list its providers yet." });
    expect(providersView({ available: true, doc: { kind: "providers.list" } })).toEqual({ items: [] });
  });
  it("lists policies by name with their action", () => {
    const doc = { kind: "policies.list", policies: [{ id: "p1", name: "no-secrets", action: "never_send", match: "**/.env" }] };
    expect(policiesView({ available: true, doc })).toEqual({ items: [{ id: "p1", title: "no-secrets", detail: "**/.env", badge: { text: "never send", tone: "quiet" } }] });
  });
});

describe("connecting a data source", () => {
  it.each([
    ["github with a token clears the empty address", "github", { GITHUB_TOKEN: " ghp_1 ", GITHUB_API_URL: "" }, [["GITHUB_TOKEN", "ghp_1"], ["GITHUB_API_URL", ""]]],
    ["jira leaves out an empty required setting", "jira", { JIRA_URL: "https://j.example", JIRA_EMAIL: "", JIRA_TOKEN: "t" }, [["JIRA_URL", "https://j.example"], ["JIRA_TOKEN", "t"], ["JIRA_PROJECT", ""]]],
    ["postgres", "postgres", { DATABASE_URL: "postgres://db" }, [["DATABASE_URL", "postgres://db"]]],
    ["only empties sends nothing", "gitlab", { GITLAB_HOST: "  " }, []],
    ["an unknown source", "slack", { TOKEN: "x" }, []],
  ])("%s", (_name, id, values, pairs) => {
    expect(connectPairs(id, values as Record<string, string>)).toEqual(pairs);
  });
  it("says whether the settings were saved and what the check found", () => {
    expect(connectSentence({ stored: true, check: { connected: true, provider: "github" } })).toEqual({ connected: true, sentence: "Saved. Connected." });
    expect(connectSentence({ stored: false, check: { connected: false, message: "401 Bad credentials" } })).toEqual({ connected: false, sentence: "Nothing was saved. Not connected: 401 Bad credentials" });
    expect(checkSentence({ connected: false, error: { message: "no token" } }).sentence).toBe("Not connected: no token");
  });
});

describe("services, savings and the policy history", () => {
  it("says whether the service and the proxy run", () => {
    const lines = (doc: unknown) => servicesView(doc).map((l) => [l.badge.text, l.sentence]);
    expect(lines({ service: { listening: true, local_read: true, version: "2.0.1", stopped_by_you: false, autostart: null }, proxy: { up: true, port: 8787 }, capabilities: true })).toEqual([
      ["running", "Corvex's service 2.0.1 is listening and describes what it offers."],
      ["running", "The model proxy runs on port 8787."],
    ]);
    expect(lines({ service: { listening: false, stopped_by_you: true }, proxy: { up: false, port: null } })).toEqual([
      ["stopped by you", "You stopped Corvex's service; the app does not start it on its own."],
      ["not running", "No model proxy is running."],
    ]);
  });
  it("reads a month's savings in words with a row per day", () => {
    const v = savingsView({
      ok: true, error: null, month: "2026-12", source: "gain.daily",
      days: [{ date: "2026-12-01", input: 12000, saved: 3000, commands: 4, usd: 0.5 }, { date: "2026-12-02", input: 500, saved: 0, commands: 1, usd: null }],
      input: 12500, saved: 3000, commands: 5, usd: 0.5, digest: "ab", signature: { alg: "ed25519", key_id: "k", public_key: "p", value: "v" }, verified: { valid: false, reason: "key changed" },
    });
    expect(v.sentence).toBe("In 2026-12 Corvex saved 3,000 of 12,500 input tokens over 5 commands, worth $0.50.");
    expect(v.days[1]).toEqual({ date: "2026-12-02", input: "500", saved: "0", commands: "1", usd: "—" });
    expect(v.signed).toBe("Signed by Corvex, but the signature does not check out: key changed.");
    expect(savingsView({ ok: false, error: "Corvex keeps no daily figures yet.", month: "2026-12" })).toEqual({ sentence: "Corvex keeps no daily figures yet.", days: [], signed: "" });
    expect(savingsView({ ok: true, month: "2026-11", days: [], signature: null }).sentence).toBe("Corvex reported no savings for 2026-11.");
  });
  it("lists the history's changes and says why a list is not there", () => {
    expect(historyRows({ available: true, doc: { kind: "policies.history", entries: [{ at: "2026-12-20 10:00", op: "add", level: "project", rule: { name: "docs" }, by: "ana" }, { nothing: true }] } })).toEqual([
      { when: "2026-12-20 10:00", text: "add project docs by ana" },
      { when: "", text: "A change" },
    ]);
    expect(offeredWhy({ available: false, why: "Corvex on this computer does not offer the policy layers yet.", code: "not_offered" })).toBe("Corvex on this computer does not offer the policy layers yet.");
    expect(offeredWhy({ available: true, doc: {} })).toBeNull();
    expect(historyRows({ available: false, why: "x" })).toEqual([]);
  });
});
