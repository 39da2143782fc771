import { beforeEach, describe, expect, it } from "vitest";
import { activeTab, closeTab, focusPane, keptTab, openTab, setSplit, shownTabs, tabsIn, workbench } from "./workbench";

beforeEach(() => {
  for (const t of [...workbench.tabs]) closeTab(t.key);
  setSplit(false);
});

describe("the workbench's tabs", () => {
  it("opening an open tab shows it again instead of a second copy", () => {
    openTab({ key: "terminal:s1", kind: "terminal", title: "bash" });
    openTab({ key: "chat:s2", kind: "chat", title: "claude" });
    openTab({ key: "terminal:s1", kind: "terminal", title: "bash (renamed)" });
    expect(tabsIn(0).map((t) => t.key)).toEqual(["terminal:s1", "chat:s2"]);
    expect(activeTab()?.title).toBe("bash (renamed)");
  });

  it("opening an open tab again keeps its record, so its view and what the view holds (an unsaved edit) stay", () => {
    openTab({ key: "file:a", kind: "file", title: "a.ts", line: 3 } as never);
    const before = tabsIn(0)[0];
    openTab({ key: "file:a", kind: "file", title: "a.ts", line: 9 } as never);
    expect(tabsIn(0)[0]).toBe(before);
    expect((tabsIn(0)[0] as unknown as { line: number }).line).toBe(9);
  });

  it("closing the shown tab shows its neighbour, and the last one leaves the pane empty", () => {
    for (const k of ["a", "b", "c"]) openTab({ key: k, kind: "x", title: k });
    closeTab("c");
    expect(activeTab()?.key).toBe("b");
    closeTab("a");
    expect(activeTab()?.key).toBe("b");
    closeTab("b");
    expect(activeTab()).toBeUndefined();
  });

  it("a tab opened in the second pane splits the area; closing its last tab joins it again", () => {
    openTab({ key: "a", kind: "x", title: "a" });
    openTab({ key: "b", kind: "x", title: "b" }, { pane: 1 });
    expect(workbench.split).toBe(true);
    expect(shownTabs().map((t) => t.key)).toEqual(["a", "b"]);
    closeTab("b");
    expect(workbench.split).toBe(false);
    expect(workbench.focusedPane).toBe(0);
  });

  it("the pane worked in becomes the focused one, and only a pane that is there", () => {
    openTab({ key: "a", kind: "x", title: "a" });
    focusPane(1);
    expect(workbench.focusedPane).toBe(0);
    openTab({ key: "b", kind: "x", title: "b" }, { pane: 1 });
    expect(workbench.focusedPane).toBe(1);
    focusPane(0);
    expect(workbench.focusedPane).toBe(0);
    expect(activeTab()?.key).toBe("a");
  });

  it("moving the shown tab to the other side leaves its old side showing another tab", () => {
    openTab({ key: "term", kind: "x", title: "term" });
    openTab({ key: "help", kind: "x", title: "help" });
    openTab({ key: "help", kind: "x", title: "help" }, { pane: 1 });
    expect(shownTabs().map((t) => t.key)).toEqual(["term", "help"]);
    expect(tabsIn(0).map((t) => t.key)).toEqual(["term"]);
  });
});

describe("a kept tab", () => {
  const tab = (kind: string, data?: Record<string, unknown>) => ({ key: `${kind}:k`, kind, title: "T", ...(data ? { data } : {}) });
  it.each([
    ["keeps the fields its kind reads", tab("review", { sessionId: "s", turn: 2, path: "a.ts", cwd: "/r" }), { sessionId: "s", turn: 2, path: "a.ts", cwd: "/r" }],
    ["drops a field of another type and one its kind does not know", tab("file", { cwd: "/r", path: "a", line: "3", host: null, extra: 1 }), { cwd: "/r", path: "a" }],
    ["has no data without a field its kind cannot do without", tab("file", { cwd: "/r" }), undefined],
    ["has no data when a needed field has another type", tab("help", { page: 3 }), undefined],
    ["of a kind that carries nothing drops what it kept", tab("terminal", { cwd: "/r" }), undefined],
    ["of a kind this page does not know keeps its data as it was", tab("later", { a: [1, { b: 2 }] }), { a: [1, { b: 2 }] }],
    ["without data stays without", tab("git"), undefined],
  ])("%s", (_what, kept, data) => {
    const t = keptTab(kept);
    expect(t).toEqual({ key: kept.key, kind: kept.kind, title: "T", ...(data ? { data } : {}) });
  });

  it("is typed by its kind where it is opened", () => {
    // @ts-expect-error a file tab's folder is a string
    openTab({ key: "file:a", kind: "file", title: "a", data: { cwd: 5, path: "a" } });
    // @ts-expect-error a review tab names its session
    openTab({ key: "review:a", kind: "review", title: "a", data: { turn: 1 } });
    const stored: { key: string; kind: string; title: string; data?: Record<string, unknown> } = { key: "k", kind: "git", title: "k", data: { cwd: "/r" } };
    // @ts-expect-error a kept tab's data is read through keptTab first
    openTab(stored);
    openTab(keptTab(stored));
    expect(workbench.tabs.find((t) => t.key === "k")?.data).toEqual({ cwd: "/r" });
  });
});
