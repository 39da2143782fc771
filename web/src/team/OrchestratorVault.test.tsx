import { afterEach, expect, test } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { setSessionControl, type SessionStart } from "../state/sessions";
import { OrchestratorVault } from "./OrchestratorVault";

const FOLDER = "/home/me/.corvex/queen";
const flush = () => new Promise((r) => setTimeout(r, 0));
async function until(what: () => unknown, label: string) {
  for (let i = 0; i < 200; i++) {
    if (what()) return;
    await flush();
  }
  throw new Error(`never shown: ${label}`);
}

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
  setNative(undefined);
});

function show(linked: string | null, refuse?: string) {
  const b = new RecordingBridge().on("queen_vault_state", () => ({ folder: FOLDER, linked, workspace: "acme", error: null }));
  setNative(b);
  const started: SessionStart[] = [];
  setSessionControl({
    restart: async () => {},
    close: async () => {},
    rename: async () => {},
    start: async (r: SessionStart) => {
      if (refuse) throw new Error(refuse);
      started.push(r);
      return {} as never;
    },
  } as never);
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <OrchestratorVault />, root);
  return { b, root, started };
}

test("Look again reads the folder's status afresh", async () => {
  const { b, root } = show(null);
  await until(() => root.textContent?.includes("not linked to a vault"), "the state");
  expect(b.callsOf("queen_vault_state")).toEqual([{}]);
  root.querySelector<HTMLButtonElement>("button.ghost")!.click();
  await until(() => b.callsOf("queen_vault_state").length === 2, "a second read");
  root.querySelector<HTMLButtonElement>("button.ghost")!.click();
  await until(() => b.callsOf("queen_vault_state").length === 3, "a third read");
  expect(b.callsOf("queen_vault_state").slice(1)).toEqual([{ force: true }, { force: true }]);
});

test("linking starts Corvex's link in a terminal in the Orchestrator's folder, for the team named", async () => {
  const { root, started } = show(null);
  await until(() => root.querySelector("input[aria-label=\"Team id for the Orchestrator's vault\"]"), "the team field");
  const link = [...root.querySelectorAll("button")].find((x) => x.textContent?.includes("Link to the team's vault"))!;
  link.click();
  await until(() => started.length, "the start");
  expect(started[0]).toMatchObject({ agent: "shell", cwd: FOLDER, cloudConnect: true, queenVault: "acme" });

  const field = root.querySelector<HTMLInputElement>("input[aria-label=\"Team id for the Orchestrator's vault\"]")!;
  field.value = "Acme Team";
  field.dispatchEvent(new Event("input", { bubbles: true }));
  link.click();
  await until(() => root.querySelector("[data-testid=vault-link-said].error"), "the refusal");
  expect(started).toHaveLength(1);
});

test("a linked folder offers no link, and a refused start shows its sentence", async () => {
  const linked = show("acme/queen");
  await until(() => linked.root.textContent?.includes("linked to acme/queen"), "the link");
  expect([...linked.root.querySelectorAll("button")].map((x) => x.textContent?.trim())).toEqual(["Look again"]);
  dispose?.();
  document.body.innerHTML = "";

  const { root } = show(null, "Not a team id. Nothing changed.");
  await until(() => root.querySelector("input[aria-label=\"Team id for the Orchestrator's vault\"]"), "the team field");
  [...root.querySelectorAll("button")].find((x) => x.textContent?.includes("Link to the team's vault"))!.click();
  await until(() => root.querySelector("[data-testid=vault-link-said]")?.textContent === "Not a team id. Nothing changed.", "the sentence");
});

test.each([
  [
    "connected, with its project and capture",
    {
      ok: true,
      connected: true,
      workspace: "acme",
      last_contact: "2026-12-28T09:30:00Z",
      project: { name: "queen", shared: true, vault: "acme/queen" },
      capture: { considered: 12, captured: 3, rejected: { duplicate: 4, "too short": 2 } },
      identity: true,
    },
    {
      "Team cloud": "Corvex is connected, for the workspace acme.",
      "Last contact": new Date(Date.parse("2026-12-28T09:30:00Z")).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }),
      Project: "queen is shared with the team through the vault acme/queen.",
      "Knowledge capture": "12 considered, 3 captured, 6 rejected (duplicate: 4, too short: 2).",
      Identity: "The folder has an identity of its own (an identity file or a git folder).",
    },
  ],
  [
    "not connected, no identity",
    { ok: true, connected: false, workspace: null, last_contact: null, project: { name: "queen", shared: false, vault: null, waiting: true }, capture: null, identity: false },
    {
      "Team cloud": "Corvex is not connected to your team's cloud. Sign in under Team, then look again.",
      Project: "queen is not shared with the team. Its sharing waits for the team's approval.",
      Identity: "The folder has no identity of its own yet (no identity file, no git folder).",
    },
  ],
  [
    "a vault of another account",
    { ok: true, connected: true, workspace: "acme", last_contact: null, project: { name: "queen", shared: false, vault: null, waiting: false, foreign: "other/queen", note: "belongs to another account" }, capture: null, identity: true },
    {
      "Team cloud": "Corvex is connected, for the workspace acme.",
      Project: "queen is not shared with this team: its vault other/queen belongs to another account.",
      Identity: "The folder has an identity of its own (an identity file or a git folder).",
    },
  ],
  [
    "a note given as a phrase",
    { ok: true, connected: true, workspace: "acme", last_contact: null, project: { name: "queen", shared: false, vault: null, note: "waits for its first sync" }, capture: null, identity: true },
    {
      "Team cloud": "Corvex is connected, for the workspace acme.",
      Project: "queen is not shared with the team. It waits for its first sync.",
      Identity: "The folder has an identity of its own (an identity file or a git folder).",
    },
  ],
])("the folder's state says what Corvex reports: %s", async (_, state, lines) => {
  const b = new RecordingBridge().on("queen_vault_state", { folder: FOLDER, linked: null, error: null, plan: null, ...state });
  setNative(b);
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <OrchestratorVault />, root);
  await until(() => root.querySelector("[data-testid=vault-facts] li"), "the facts");
  const shown = Object.fromEntries([...root.querySelectorAll<HTMLElement>("[data-testid=vault-facts] li")].map((li) => [li.dataset.fact, li.textContent!.replace(`${li.dataset.fact}: `, "")]));
  expect(shown).toEqual(lines);
});
