import { describe, expect, test } from "vitest";
import type { CloudComputer, ComputerWrite } from "../bridge/commands/companion";
import { computerDetails, outcomeOf, termFigures, verbsOf, writeArgs, requestId, type WriteRequest } from "./computers";

const TERMS = { basis: "billed" as const, usd_per_hour: 0.5, free_hours_left: 2, topup_usd: 5, topup_state: "auto_topup" };

describe("writes sent", () => {
  test.each<[string, WriteRequest, boolean, Record<string, unknown>]>([
    ["a create with its name and role", { action: "create", name: " build-1 ", role: "general" }, false, { action: "create", requestId: "req-00000001", yes: false, name: "build-1", role: "general" }],
    ["a Landing host without a name, confirmed", { action: "create", name: "", role: "weave_host" }, true, { action: "create", requestId: "req-00000001", yes: true, role: "weave_host" }],
    ["a create without a role is general", { action: "create", name: "a" }, false, { action: "create", requestId: "req-00000001", yes: false, name: "a", role: "general" }],
    ["a start names its computer, not a name", { action: "start", id: "c1", name: "build-1" }, true, { action: "start", requestId: "req-00000001", yes: true, id: "c1" }],
    ["a stop", { action: "stop", id: "c1" }, false, { action: "stop", requestId: "req-00000001", yes: false, id: "c1" }],
  ])("%s", (_n, r, yes, args) => expect(writeArgs(r, yes, "req-00000001")).toEqual(args));

  test("each post gets a fresh request id the service accepts", () => {
    const a = writeArgs({ action: "stop", id: "c1" }, false).requestId;
    const b = writeArgs({ action: "stop", id: "c1" }, false).requestId;
    expect(a).not.toBe(b);
    for (const id of [a, b, requestId()]) expect(id).toMatch(/^[A-Za-z0-9_-]{8,64}$/);
  });

  test.each([
    ["all offered", { ok: true, computers: [], verbs: { create: true, start: true, stop: false } }, { create: true, start: true, stop: false }],
    ["a list without verbs", { ok: true, offered: false, computers: [] }, { create: false, start: false, stop: false }],
    ["no list", undefined, { create: false, start: false, stop: false }],
  ])("verbs: %s", (_n, doc, verbs) => expect(verbsOf(doc)).toEqual(verbs));
});

describe("what a write came to", () => {
  const create: WriteRequest = { action: "create", name: "build-1", role: "general" };
  const stop: WriteRequest = { action: "stop", id: "c1", name: "build-1" };
  test.each<[string, WriteRequest, ComputerWrite, { kind: string; sentence: string | RegExp; terms?: string[] }]>([
    [
      "acknowledged, with its billing",
      create,
      { ok: true, action: "create", id: "c9", name: "build-1", state: "provisioning", billing: { ...TERMS, basis: "free", topup_usd: null, topup_state: null } },
      { kind: "done", sentence: "Corvex created build-1; it is provisioning now.", terms: ["free hours", "$0.50 an hour", "2 hours"] },
    ],
    ["acknowledged without a name or state", stop, { ok: true, action: null, id: null, name: null, state: null, billing: null }, { kind: "done", sentence: "Corvex stopped build-1.", terms: [] }],
    [
      "asks for the person's yes with the terms",
      create,
      { ok: false, code: "confirmation_required", error: "This costs money.", terms: TERMS },
      { kind: "confirm", sentence: "Creating build-1 costs money. Look at the terms, then confirm to go on.", terms: ["your team's balance", "$0.50 an hour", "2 hours", "$5.00 (auto topup)"] },
    ],
    ["a yes that must be given elsewhere is a refusal", create, { ok: false, code: "needs_person", error: "Ask an owner of the team to allow billed computers." }, { kind: "refused", sentence: "Ask an owner of the team to allow billed computers." }],
    [
      "sent, not confirmed: the list, not a second try",
      stop,
      { ok: false, code: "unknown", sent: true, error: "Corvex did not answer (the connection closed). It may have been done: check the list before you start it again." },
      { kind: "unknown", sentence: "Corvex did not answer (the connection closed). It may have been done: check the list before you start it again." },
    ],
    ["an unknown outcome without the advice gets it", stop, { ok: false, code: "unknown", sent: true }, { kind: "unknown", sentence: /It may have been done\. Check the list before you try again\.$/ }],
    ["an answer that cannot be read after sending may have been done too", stop, { ok: false, code: "internal", sent: true, error: "Corvex answered something the app cannot read." }, { kind: "unknown", sentence: "Corvex answered something the app cannot read. Check the list before you try again." }],
    ["a refusal says its sentence", create, { ok: false, code: "invalid_argument", sent: false, error: "Use 1 to 31 lowercase letters, digits or hyphens, starting with a letter or digit." }, { kind: "refused", sentence: "Use 1 to 31 lowercase letters, digits or hyphens, starting with a letter or digit." }],
    ["a refusal without a sentence names its code", stop, { ok: false, code: "quota" }, { kind: "refused", sentence: "Corvex did not stop build-1 (quota)." }],
  ])("%s", (_n, r, a, want) => {
    const o = outcomeOf(r, a);
    expect(o.kind).toBe(want.kind);
    if (typeof want.sentence === "string") expect(o.sentence).toBe(want.sentence);
    else expect(o.sentence).toMatch(want.sentence);
    if (want.terms) expect("terms" in o ? o.terms.map((f) => f.value) : null).toEqual(want.terms);
  });
});

describe("terms and details", () => {
  test("absent amounts are left out, not shown as zero", () => {
    expect(termFigures({ basis: null, usd_per_hour: null, free_hours_left: 0, topup_usd: null, topup_state: null })).toEqual([{ label: "Free hours left", value: "0 hours" }]);
    expect(termFigures(null)).toEqual([]);
  });
  test.each<[string, CloudComputer, string[]]>([
    ["a bare entry", { id: "c1", name: "build-1", state: "stopped" }, []],
    [
      "every member",
      { id: "c2", name: "lander", state: "running", role: "weave_host", stop_reason: "idle_timeout", scope: { kind: "team", team: "acme" }, price: { usd_per_hour: 0.25 }, balance: { usd: 4, state: "low", free_hours_left: 1.5, usd_per_hour: 0.3 } },
      ["Landing host", "$0.25 an hour", "1.5 hours free left", "$4.00 balance (low)", "team acme", "stopped: idle timeout"],
    ],
    ["the balance's price when there is no price", { id: "c3", name: "x", state: "running", balance: { usd: null, state: null, free_hours_left: null, usd_per_hour: 0.3 } }, ["$0.30 an hour"]],
  ])("%s", (_n, c, details) => expect(computerDetails(c)).toEqual(details));
});
