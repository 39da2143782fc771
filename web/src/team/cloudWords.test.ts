import { describe, expect, it } from "vitest";
import type { SyncState, SyncVault } from "../bridge/commands/cloud";
import { cardLines, problemWords, syncSummary, timeWords, unlinkWords, updateModeWords, vaultWords, waitWords } from "./cloudWords";

const problem = (over: Record<string, unknown>) => ({ code: "other", resource: null, limit: null, used: null, reset_at: null, retry_after_s: null, reason: null, next_step: null, cloud_code: null, ...over });
const vault = (over: Partial<SyncVault>): SyncVault => ({
  vault: "team-notes", vault_id: null, failures: 0, pending: 0, rejected: 0, last_ok_at: null, last_sync_at: null, next_attempt_at: null, parked: false, needs_login: false, error: null, problem: null, ...over,
});

describe("the cloud link in words", () => {
  it.each([
    [45, "45 s"],
    [90, "2 min"],
    [3900, "1 h 5 min"],
    [7200, "2 h"],
  ])("waits %i s as %s", (s, words) => expect(waitWords(s)).toBe(words));

  it.each([
    [problem({ code: "storage_quota_exceeded", used: 950, limit: 1000 }), "Sync failed", "The team's storage is full: 950 of 1000 used."],
    [problem({ code: "upload_rate_limited", retry_after_s: 90, next_step: "wait" }), null, "The cloud takes no more uploads for now. It tries again in 2 min. Nothing needs doing but waiting."],
    [problem({ code: "quota_exceeded", limit: 5000, reset_at: "2026-02-01" }), null, "The team's quota for this month is used up: the limit is 5000. It resets 1 Feb 2026."],
    [problem({ code: "rate_limited", resource: "uploads", retry_after_s: 30 }), null, "The cloud is limiting how often this computer may ask (uploads). It tries again in 30 s."],
    [problem({ code: "other" }), "the vault is locked", "Sync failed: the vault is locked."],
    [problem({ code: "other" }), null, "Sync failed for a reason Corvex did not give."],
  ])("the problem %o reads in words", (p, error, words) => expect(problemWords(p, error, "en-GB")).toBe(words));

  // Noon UTC is the same day in every time zone a test may run in.
  it.each([
    ["an instant", "2026-12-28T12:05:00Z", /^28 Dec 2026, \d{2}:\d{2}$/],
    ["an instant with an offset and a fraction", "2026-12-28T12:05:00.250+01:00", /^28 Dec 2026, \d{2}:\d{2}$/],
    ["a bare date", "2026-02-01", /^1 Feb 2026$/],
    ["a clock time alone", "10:05", /^10:05$/],
    ["no time at all", "soon", /^soon$/],
  ])("a time Corvex wrote as %s is shown as a person reads it", (_, text, shown) => expect(timeWords(text, "en-GB")).toMatch(shown));

  it("gives a vault's times as this computer shows times, not as the text Corvex wrote", () => {
    const lines = vaultWords(vault({ last_sync_at: "2026-12-28T12:05:00Z", last_ok_at: "2026-12-28T11:00:00Z", next_attempt_at: "2026-12-28T12:35:00Z" }), "en-GB");
    expect(lines).toHaveLength(3);
    expect(lines[0]).toMatch(/^Last sync 28 Dec 2026, \d{2}:\d{2}\.$/);
    expect(lines[1]).toMatch(/^Last in step 28 Dec 2026, \d{2}:\d{2}\.$/);
    expect(lines[2]).toMatch(/^Next attempt 28 Dec 2026, \d{2}:\d{2}\.$/);
    expect(syncSummary({ ok: true, available: true, running: true, interval_s: 30, last_pass_at: "2026-12-28T12:05:00Z", vaults: [] }, "en-GB")).toMatch(
      /^Sync runs every 30 s; its last pass was at 28 Dec 2026, \d{2}:\d{2}\.$/,
    );
  });

  // Only device management changes what the app does about its updates.
  it.each([
    ["user", null, "The app is updated as on a computer that is not managed: your organization's update setting does not change that."],
    [null, "https://updates.acme.example/latest.json", "The app looks for its updates at https://updates.acme.example/latest.json, the address your organization set."],
    ["mdm", "https://updates.acme.example/latest.json", "Your organization's device management installs updates; the app does not update itself."],
    [null, null, null],
  ])("the update mode %s with the feed %s is said as what the app does", (mode, feed, said) => expect(updateModeWords(mode, feed)).toBe(said));

  it("gives a vault's counts and times as sentences, never a bare code", () => {
    expect(vaultWords(vault({ pending: 3, failures: 1, rejected: 2, next_attempt_at: "10:05" }))).toEqual([
      "3 changes wait to sync, 1 failed attempt, 2 items rejected by the cloud.",
      "Next attempt 10:05.",
    ]);
    expect(vaultWords(vault({ pending: 1 }))).toEqual(["1 change waits to sync."]);
    expect(vaultWords(vault({ needs_login: true, parked: true }))).toEqual(["Sign in again: the team's cloud no longer takes this computer's sync.", "Sync of this vault is parked."]);
    expect(vaultWords(vault({}))).toEqual([]);
  });

  it.each<[SyncState, string | null]>([
    [{ ok: true, available: true, running: true, interval_s: 30, last_pass_at: "10:00", vaults: [] }, "Sync runs every 30 s; its last pass was at 10:00."],
    [{ ok: true, available: true, running: false, interval_s: null, last_pass_at: null, vaults: [] }, "Sync is not running."],
    [{ ok: true, available: true, running: null, interval_s: null, last_pass_at: null, vaults: [] }, null],
    [{ ok: true, available: false, code: "not_offered", error: "", vaults: [] }, "This Corvex does not report its sync."],
    [{ ok: false, available: false, error: "Corvex timed out." }, "The sync state could not be read: Corvex timed out."],
  ])("sums the sync up: %o", (doc, words) => expect(syncSummary(doc)).toBe(words));

  it("shows availability, address, capture gate and when the card was read", () => {
    const at = Date.UTC(2026, 0, 5, 9, 30);
    const lines = cardLines({ ok: true, available: false, web_url: "https://team.example", capture: { considered: 12, captured: 9, rejected: { duplicate: 2, "too short": 1 } }, checked_at: at }, "en-GB");
    expect(lines.map((l) => l.label)).toEqual(["Cloud", "Address", "Knowledge capture", "Read"]);
    expect(lines[0]!.text).toBe("not available from this computer now");
    expect(lines[1]!.text).toBe("https://team.example");
    expect(lines[2]!.text).toBe("12 items considered: 9 captured, 3 rejected (duplicate 2, too short 1)");
    expect(lines[3]!.text).toContain("2026");
    expect(cardLines({ ok: true, available: true, cloud_url: "https://c.example", checked_at: 0 }).map((l) => l.text)).toEqual(["available", "https://c.example"]);
  });

  it.each([
    [{ ok: false, code: "not_offered" }, "This Corvex cannot stop sharing a project from the app: its service is not running or does not offer it."],
    [{ ok: false, code: "invalid_root" }, "The project's folder is not one Corvex can unlink."],
    [{ ok: false, code: "vault_busy" }, "Corvex refused to unlink the project (vault_busy)."],
    [{ ok: false, code: "vault_busy", error: "The vault is busy." }, "The vault is busy."],
    [{ ok: false, unknown: true }, "It is not known whether the project was unlinked; look again in a moment."],
  ])("a refused unlink %o is said as a sentence", (a, words) => expect(unlinkWords(a)).toBe(words));
});
