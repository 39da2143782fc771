import { beforeEach, describe, expect, it } from "vitest";
import { activeTab, closeTab, focusPane, openTab, setSplit, shownTabs, tabsIn, workbench } from "./workbench";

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
