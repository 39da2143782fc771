// The cloud link view: each vault's last sync, a Refresh that reads the
// sync past Corvex's kept answer, a refused read said on every card, and
// the organization's update mode in words.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { SyncVault } from "../bridge/commands/cloud";
import { removeSession, sessions, upsertSession } from "../state/sessions";
import { CloudLink } from "./CloudLink";

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  bridge.on("cloud_status", (a: { cwd?: string }) => ({ ok: true, connected: true, workspace: "acme", project: a.cwd ? { name: "app", shared: true, vault: "acme/app" } : null }));
  bridge.on("managed_config", { managed: false, location: null, org: null, url: null, updates_mode: null, feed: null, error: null, enrollment: false, held: null });
  setNative(bridge);
  upsertSession({ id: "s1", kind: "terminal", agent: "shell", title: "T", cwd: "/w/app", projectRoot: "/w/app", state: "idle", createdAt: 0 });
});
afterEach(() => {
  for (const s of [...sessions.list]) removeSession(s.id);
  setNative(undefined);
  document.body.innerHTML = "";
});

const vault: SyncVault = {
  vault: "acme/app", vault_id: null, failures: 0, pending: 0, rejected: 0, last_ok_at: "2026-12-28T09:00:00Z", last_sync_at: "2026-12-28T09:05:00Z",
  next_attempt_at: null, parked: false, needs_login: false, error: null, problem: null,
};

function mount() {
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <CloudLink />, root);
  const card = (name: string) => [...root.querySelectorAll<HTMLElement>("[data-testid=status-card]")].find((c) => c.querySelector("strong")?.textContent === name);
  return { root, dispose, card };
}

it("shows a vault's last sync, and Refresh reads the sync afresh", async () => {
  bridge.on("cloud_sync_state", { ok: true, available: true, running: true, interval_s: 30, last_pass_at: "09:05", vaults: [vault] });
  const v = mount();
  try {
    await vi.waitFor(() => expect(v.card("app")?.querySelector("[data-vault='acme/app']")?.textContent).toContain("Last sync "));
    // Shown as the page shows times, not as the text Corvex wrote.
    const words = v.card("app")!.querySelector("[data-vault='acme/app']")!.textContent!;
    expect(words).toContain(`Last sync ${new Date(Date.parse("2026-12-28T09:05:00Z")).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" })}.`);
    expect(words).not.toContain("2026-12-28T");
    expect(bridge.callsOf("cloud_sync_state")).toEqual([{ force: false }]);
    v.card("app")!.querySelector<HTMLButtonElement>("[aria-label=Refresh]")!.click();
    await vi.waitFor(() => expect(bridge.callsOf("cloud_sync_state")).toEqual([{ force: false }, { force: true }]));
  } finally {
    v.dispose();
  }
});

it.each([
  ["rejected by the native side", () => bridge.refuse("cloud_sync_state", "Corvex did not answer in time."), "The sync state could not be read: Corvex did not answer in time."],
  ["refused by Corvex without a sentence", () => bridge.on("cloud_sync_state", { ok: true, available: false, code: "forbidden", vaults: [] }), "Corvex refused to report its sync. Refresh to ask again."],
  ["refused as not signed in", () => bridge.on("cloud_sync_state", { ok: true, available: false, code: "not_connected", vaults: [] }), "The sync cannot be read: this computer is not signed in to the team's cloud. Sign in below."],
])("a sync read %s is said on the project's card too", async (_, answer, said) => {
  answer();
  const v = mount();
  try {
    await vi.waitFor(() => expect(v.card("app")?.querySelector("[data-testid=sync-summary]")?.textContent).toBe(said));
    expect(v.card("This computer")!.querySelector("[data-testid=sync-summary]")!.textContent).toBe(said);
  } finally {
    v.dispose();
  }
});

it.each([
  ["mdm", null, "Your organization's device management installs updates; the app does not update itself."],
  ["cloud", null, "The app is updated as on a computer that is not managed: your organization's update setting does not change that."],
  ["user", "https://updates.acme.example/latest.json", "The app looks for its updates at https://updates.acme.example/latest.json, the address your organization set."],
])("the managed update mode %s (feed %s) is said as what the app does", async (mode, feed, said) => {
  bridge.on("managed_config", { managed: true, location: "/etc/corvex/managed.json", org: "Acme", url: null, updates_mode: mode, feed, error: null, enrollment: false, held: null });
  bridge.on("cloud_sync_state", { ok: true, available: false, vaults: [] });
  const v = mount();
  try {
    await vi.waitFor(() => expect(v.root.querySelector("[data-testid=managed-updates]")?.textContent).toBe(said));
  } finally {
    v.dispose();
  }
});

it.each([
  ["Corvex is not installed", "Corvex is not installed on this computer.", "quiet"],
  ["Corvex refused", "Corvex refused the read: the vault is locked.", "error"],
])("a status not read because %s is said in the tone it deserves", async (_why, error, tone) => {
  bridge.on("cloud_status", { ok: false, error });
  bridge.on("cloud_sync_state", { ok: true, available: false, vaults: [] });
  const v = mount();
  try {
    await vi.waitFor(() => expect(v.card("app")?.textContent).toContain(error));
    const line = [...v.card("app")!.querySelectorAll("p")].find((p) => p.textContent === error)!;
    expect(line.className).toBe(tone);
  } finally {
    v.dispose();
  }
});
