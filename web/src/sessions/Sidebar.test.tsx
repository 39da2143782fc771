import { afterEach, beforeEach, expect, test } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { type Session, patchSession, removeSession, sessions, upsertSession } from "../state/sessions";
import { setProjects } from "../state/projects";
import { Sidebar, registerChosenProjectActions, sidebarModel } from "./Sidebar";
import { registerProjectAction } from "../state/rowActions";
import { searchActions } from "../state/palette";

beforeEach(() => {
  setNative(new RecordingBridge());
  setProjects("list", [
    { root: "/a", name: "alpha" },
    { root: "/b", name: "beta" },
    { root: "/c", name: "gamma" },
    { root: "/d", name: "delta" },
  ] as never);
});

afterEach(() => {
  document.body.innerHTML = "";
  for (const s of [...sessions.list]) removeSession(s.id);
  setProjects("list", []);
  setNative(undefined);
});

const session = (id: string, cwd: string, title: string): Session =>
  ({ id, kind: "terminal", agent: "shell", title, cwd, projectRoot: cwd, state: "idle", createdAt: 1 }) as Session;

// What each place of the list shows, in order: a project's name or a
// session's id and title.
function shown(root: HTMLElement): string[] {
  return [...root.querySelectorAll<HTMLElement>(".vlist-row")]
    .map((row) => {
      const at = Number(/translateY\((\d+)px\)/.exec(row.style.transform)![1]);
      const r = row.firstElementChild as HTMLElement;
      const what = r.classList.contains("session") ? `${r.dataset.testid} ${r.querySelector(".name")!.textContent}` : r.querySelector(".name")?.textContent ?? r.textContent!;
      return [at, what] as const;
    })
    .sort((x, y) => x[0] - y[0])
    .map((x) => x[1]);
}

function want(): string[] {
  return sidebarModel().map((r) => (r.type === "session" ? `session-row-${r.session.id} ${r.session.title}` : r.type === "project" ? r.project.name : r.label));
}

// Rows are reused as the list changes: a place that showed a session may be
// given a project and the other way round, and a session row follows edits.
test("each place shows the row the list holds there as sessions come, go and change", () => {
  upsertSession(session("s1", "/a", "first"));
  upsertSession(session("s2", "/a", "second"));
  upsertSession(session("s3", "/c", "third"));
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Sidebar />, root);
  try {
    const start = want();
    expect(start.filter((w) => w.startsWith("session-row-"))).toHaveLength(3);
    expect(shown(root)).toEqual(start);

    // The first session goes: the places after it shift up a row, so each
    // is given another row: a session the next session, a session a
    // project, a project the next project, a project a session.
    removeSession("s1");
    expect(shown(root)).toEqual(want());
    expect(want()).not.toEqual(start);

    patchSession("s3", { title: "renamed" });
    expect(shown(root)).toContain("session-row-s3 renamed");
    expect(shown(root)).toEqual(want());

    upsertSession(session("s4", "/b", "fourth"));
    expect(shown(root)).toEqual(want());
  } finally {
    dispose();
  }
});

// What a screen reader reads from a row's content: its text without what is
// hidden from it.
function readName(el: Element): string {
  const walk = (n: Node): string =>
    n.nodeType === Node.TEXT_NODE ? (n.textContent ?? "") : n instanceof Element && n.getAttribute("aria-hidden") === "true" ? "" : [...n.childNodes].map(walk).join("");
  return walk(el).replace(/\s+/g, " ").replace(/ ,/g, ",").trim();
}

// A project row is read by its own words: its buttons are the pointer's
// shortcuts, out of the keyboard's way and out of the row's name.
test("a project row is named for its project, its sessions and whether it is folded, not by its buttons", () => {
  upsertSession(session("s1", "/a", "first"));
  upsertSession(session("s2", "/a", "second"));
  setProjects("list", [{ root: "/a", name: "alpha" }, { root: "/b", name: "beta", collapsed: true }] as never);
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Sidebar />, root);
  const rowOf = (name: string) => [...root.querySelectorAll<HTMLElement>(".vlist-row")].find((r) => r.querySelector(".side-row.project .name")?.textContent === name)!;
  expect(readName(rowOf("alpha"))).toBe("alpha, 2 sessions");
  expect(readName(rowOf("beta"))).toBe("beta, 0 sessions, folded");
  for (const b of root.querySelectorAll<HTMLButtonElement>(".side-row.project button")) {
    expect(b.getAttribute("aria-hidden")).toBe("true");
    expect(b.tabIndex).toBe(-1);
  }
  // Session rows keep their own content as their name.
  dispose();
});

test("the keyboard reaches a project row's actions through the palette, for the project chosen with j/k", async () => {
  upsertSession(session("s1", "/a", "first"));
  setProjects("list", [{ root: "/a", name: "alpha" }, { root: "/b", name: "beta" }] as never);
  let revealed = "";
  const offRow = registerProjectAction({ id: "test.reveal", icon: "folder-open", title: "Open in file manager", run: async (p) => void (revealed = p.root) });
  const off = registerChosenProjectActions();
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Sidebar />, root);
  const offered = () => searchActions("the chosen project").map((a) => a.title);
  expect(offered()).toEqual([]);

  const list = root.querySelector<HTMLElement>(".side-list")!;
  const key = (k: string) => list.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
  key("j"); // alpha, which holds a session: no removing it
  expect(offered().sort()).toEqual(["New session in the chosen project", "Open in file manager: the chosen project"]);
  await searchActions("Open in file manager: the chosen project")[0]!.run();
  expect(revealed).toBe("/a");

  key("j");
  key("j"); // beta, empty
  expect(offered()).toContain("Remove the chosen project from the sidebar");
  await searchActions("Remove the chosen project from the sidebar")[0]!.run();
  expect(sidebarModel().some((r) => r.type === "project" && r.project.root === "/b")).toBe(false);
  dispose();
  off();
  offRow();
  expect(offered()).toEqual([]);
});
