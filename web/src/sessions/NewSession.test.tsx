import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { removeSession, sessions } from "../state/sessions";
import { closeTab, workbench } from "../state/workbench";
import { NewSessionHost, newSessionOpen, openNewSession } from "./NewSession";

let bridge: RecordingBridge;
let dispose: () => void;

beforeEach(() => {
  bridge = new RecordingBridge()
    .on("agent_profiles", [
      { id: "claude", name: "Claude Code", driver: "claude-pty", launch: { binary: "claude" }, caps: { chat: true }, warning: null },
      { id: "aider", name: "Aider", driver: "terminal", launch: { binary: "aider" }, caps: { chat: false }, warning: null },
    ])
    .on("platform_info", { shell: { id: "/bin/bash", name: "bash" }, shells: [{ id: "/bin/bash", name: "bash" }, { id: "/bin/zsh", name: "zsh" }] })
    .on("remote_hosts_load", { registry: {}, aliases: ["box"] })
    .on("roles_load", { roles: [{ id: "dev", name: "Developer" }] })
    .on("project_info", { exists: true, repo: true, branch: "main", worktrees: 1, worktree_paths: ["/wt/feature"] })
    .on("run_targets", [{ kind: "npm", name: "test", command: "npm run test", source: "package.json" }]);
  setNative(bridge);
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <NewSessionHost />, root);
});

afterEach(() => {
  dispose();
  document.body.innerHTML = "";
  for (const s of [...sessions.list]) removeSession(s.id);
  for (const t of [...workbench.tabs]) closeTab(t.key);
  setNative(undefined);
});

const q = <T extends Element>(sel: string) => document.querySelector<T>(sel)!;

function type(el: HTMLInputElement | HTMLSelectElement, value: string) {
  el.value = value;
  el.dispatchEvent(new Event(el.tagName === "SELECT" ? "change" : "input", { bubbles: true }));
}

async function until(check: () => boolean) {
  await vi.waitFor(() => {
    if (!check()) throw new Error("not yet");
  });
}

test("the folder's facts and run targets show as it is typed; the start carries the choices", async () => {
  openNewSession();
  await until(() => document.querySelectorAll("select[aria-label=Shell] option").length === 2);
  type(q("input[aria-label=Folder]"), "/repo");
  await until(() => document.body.textContent!.includes("Git repository on main, 1 linked worktree"));
  expect(bridge.callsOf("project_info")).toEqual([{ root: "/repo" }]);
  type(q("select[aria-label='Work in']"), "/wt/feature");
  type(q("select[aria-label=Shell]"), "/bin/zsh");
  // Targets show by name; the option's value is its place in the list.
  const option = Array.from(document.querySelectorAll<HTMLOptionElement>("select[aria-label='Run target'] option")).find((o) => o.textContent === "test")!;
  type(q("select[aria-label='Run target']"), option.value);
  bridge.on("spawn_session", 5);
  q<HTMLFormElement>("form").dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  await until(() => !newSessionOpen());
  expect(bridge.callsOf("spawn_session")).toMatchObject([{ kind: "shell", cwd: "/wt/feature", shell: "/bin/zsh" }]);
  expect(sessions.list[0]).toMatchObject({ projectRoot: "/repo", worktree: "/wt/feature" });
  // The run target is typed into the new terminal.
  expect(bridge.callsOf("write_pty")).toEqual([{ id: sessions.list[0]!.id, data: "npm run test\r" }]);
});

test("a refused start shows its sentence in the dialog, which stays open", async () => {
  openNewSession({ cwd: "/repo" });
  await until(() => document.querySelectorAll("select[aria-label=Agent] option").length === 3);
  type(q("select[aria-label=Agent]"), "claude");
  bridge.refuse("spawn_session", "invalid claude session id");
  q<HTMLFormElement>("form").dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  await until(() => Boolean(document.querySelector("[data-testid=start-error]")));
  expect(q("[data-testid=start-error]").textContent).toBe("invalid claude session id");
  expect(newSessionOpen()).toBe(true);
  expect(sessions.list).toEqual([]);
});

test("without a folder nothing is started", async () => {
  openNewSession();
  q<HTMLFormElement>("form").dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  await until(() => Boolean(document.querySelector("[data-testid=start-error]")));
  expect(q("[data-testid=start-error]").textContent).toBe("Choose a folder for the session.");
  expect(bridge.callsOf("spawn_session")).toEqual([]);
});

test("a recent conversation fills the folder and resume id and starts as chat; a typed id prefix looks conversations up", async () => {
  bridge
    .on("recent_sessions", [
      { session_id: "5b0c6d1e-2f3a-4b5c-8d9e-0a1b2c3d4e5f", cwd: "/repo/api", title: "Fix the login test", updated: Date.now() - 5 * 60_000 },
      { session_id: "77aa0000-0000-4000-8000-000000000000", cwd: "/repo/web", title: "", updated: 0 },
    ])
    .on("find_conversations", [{ session_id: "abcdef12-0000-4000-8000-000000000000", cwd: "/repo/cli", title: "Found by prefix", updated: 0 }]);
  openNewSession();
  await until(() => document.querySelectorAll("select[aria-label=Agent] option").length === 3);
  type(q("select[aria-label=Agent]"), "claude");
  await until(() => document.querySelector("[data-testid=recent-conversations]")?.textContent?.includes("Fix the login test") ?? false);
  const rows = Array.from(document.querySelectorAll("[data-testid=recent-conversations] li")).map((li) => li.textContent);
  expect(rows).toEqual(["Fix the login testapi5 min ago", "77aa0000-0000-4000-8000-000000000000web"]);
  q<HTMLButtonElement>("[data-testid=recent-conversations] li button").click();
  expect(q<HTMLInputElement>("input[aria-label=Folder]").value).toBe("/repo/api");
  expect(q<HTMLInputElement>("input[aria-label='Resume id']").value).toBe("5b0c6d1e-2f3a-4b5c-8d9e-0a1b2c3d4e5f");
  expect(q<HTMLSelectElement>("select[aria-label='Shown as']").value).toBe("chat");

  type(q("input[aria-label='Resume id']"), "ABCDEF");
  await until(() => q("[data-testid=recent-conversations]").textContent!.includes("Found by prefix"));
  expect(bridge.callsOf("find_conversations").at(-1)).toEqual({ ids: ["ABCDEF"], prefix: "abcdef" });
  const asked = bridge.callsOf("find_conversations").length;
  // Too short to look up by: the recent ones again.
  type(q("input[aria-label='Resume id']"), "abc");
  await until(() => q("[data-testid=recent-conversations]").textContent!.includes("Fix the login test"));
  expect(bridge.callsOf("find_conversations")).toHaveLength(asked);
});

test.each([
  ["not offered: held back with its reason", { replace: false, why: "Install Corvex on this computer to use Replace." }, true, "Install Corvex on this computer to use Replace."],
  ["offered", { replace: true, why: "" }, false, null],
  ["a check that fails does not hold it back", "refused", false, null],
])("Replace mode %s", async (_why, answer, disabled, shown) => {
  if (answer === "refused") bridge.refuse("corvex_mode_offer", "The check failed.");
  else bridge.on("corvex_mode_offer", answer);
  bridge.on("access_agents", { agents: [{ id: "claude", name: "Claude Code", installed: true }, { id: "aider", name: "Aider", installed: false }], provisional: false });
  openNewSession();
  await until(() => document.querySelectorAll("select[aria-label=Agent] option").length === 3);
  type(q("select[aria-label=Agent]"), "claude");
  type(q("select[aria-label='Corvex mode']"), "replace");
  type(q("input[aria-label=Folder]"), "/repo");
  await until(() => bridge.callsOf("corvex_mode_offer").length === 1);
  expect(bridge.callsOf("corvex_mode_offer")).toEqual([{ cwd: "/repo" }]);
  await until(() => q<HTMLOptionElement>("select[aria-label='Corvex mode'] option[value=replace]").disabled === disabled && (document.querySelector("[data-testid=replace-why]")?.textContent ?? null) === shown);
  // A choice no longer offered is not kept.
  expect(q<HTMLSelectElement>("select[aria-label='Corvex mode']").value).toBe(disabled ? "" : "replace");
  // The agents found here are marked, the missing chosen one said.
  const marks = Array.from(document.querySelectorAll<HTMLOptionElement>("select[aria-label=Agent] option")).map((o) => [o.value, o.dataset.installed ?? null]);
  expect(marks).toEqual([["shell", "installed"], ["claude", "installed"], ["aider", "not installed"]]);
  type(q("select[aria-label=Agent]"), "aider");
  await until(() => document.querySelector("[data-testid=agent-missing]") !== null);
  expect(q("[data-testid=agent-missing]").textContent).toContain("Aider is not installed on this computer");
});

test.each([
  [{ exists: true, repo: false, branch: null, worktrees: 0, worktree_paths: [], git_missing: true }, /^Git isn't installed on this computer \(or isn't on its search path\), so whether this folder is a git repository is not known/],
  [{ exists: true, repo: false, branch: null, worktrees: 0, worktree_paths: [] }, /^Not a git repository\.$/],
])("a folder that reads as no repository says whether git itself is missing: %j", async (facts, said) => {
  bridge.on("project_info", facts);
  openNewSession();
  type(q("input[aria-label=Folder]"), "/repo");
  await until(() => !!document.querySelector("[data-testid=folder-facts]"));
  expect(q("[data-testid=folder-facts]").textContent!.trim()).toMatch(said);
});

test("Browse is named for what it does, apart from the folder's label, and the folder's facts are no list of facts", async () => {
  openNewSession();
  await until(() => !!document.querySelector("input[aria-label=Folder]"));
  const browse = Array.from(document.querySelectorAll<HTMLButtonElement>("button")).find((b) => b.textContent?.trim() === "Browse…")!;
  // Inside the folder's label, the label's words became part of its name.
  expect(browse.closest("label")).toBeNull();
  expect(browse.getAttribute("aria-label")).toBe("Browse the folders");
  const label = document.querySelector<HTMLLabelElement>("label[for=new-session-folder]")!;
  expect(label.textContent).toBe("Folder");
  expect(document.getElementById("new-session-folder")).toBe(q("input[aria-label=Folder]"));
  type(q("input[aria-label=Folder]"), "/repo");
  await until(() => !!document.querySelector("[data-testid=folder-facts]"));
  // Settings' lists of facts are a grid under the name "facts", which kept this sentence on one line.
  expect(q("[data-testid=folder-facts]").classList.contains("facts")).toBe(false);
});
