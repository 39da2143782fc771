import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { registerAction } from "../state/palette";
import { ConfirmHost } from "../ui/dialog";
import { actionFor, chordOf, loadKeys, saveKeys, startKeys } from "./keys";
import { reportPageError, startMenus } from "./menus";

let bridge: RecordingBridge;
const stops: (() => void)[] = [];

beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});

afterEach(() => {
  while (stops.length) stops.pop()!();
  document.body.innerHTML = "";
  setNative(undefined);
});

async function until(check: () => boolean) {
  await vi.waitFor(() => {
    if (!check()) throw new Error("not yet");
  });
}

describe("keyboard shortcuts", () => {
  test.each([
    [{ key: "t", ctrlKey: true }, "Ctrl+T"],
    [{ key: "1", ctrlKey: true }, "Ctrl+1"],
    [{ key: "K", ctrlKey: true, shiftKey: true }, "Ctrl+Shift+K"],
    [{ key: "w", metaKey: true }, "Ctrl+W"],
    [{ key: "F2" }, "F2"],
    [{ key: "Control", ctrlKey: true }, ""],
    [{ key: "|", code: "Backslash", ctrlKey: true, shiftKey: true }, "Ctrl+Shift+\\"],
    [{ key: "W", code: "KeyW", ctrlKey: true, shiftKey: true }, "Ctrl+Shift+W"],
    [{ key: "|", code: "Backslash", shiftKey: true }, "Shift+|"],
  ])("%o is the chord %s", (e, chord) => {
    expect(chordOf({ ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...e })).toBe(chord);
  });

  test("keys.json rebinds an action and an empty chord unbinds one; plain letters never fire inside a field", async () => {
    const ran: string[] = [];
    stops.push(
      registerAction({ id: "t.new", title: "New", keys: "Ctrl+T", run: () => ran.push("new") }),
      registerAction({ id: "t.close", title: "Close", keys: "Ctrl+W", run: () => ran.push("close") }),
      registerAction({ id: "t.letter", title: "Letter", keys: "j", run: () => ran.push("j") }),
    );
    bridge.on("keys_file_load", { path: "/d/keys.json", text: JSON.stringify({ keys: { "t.new": "Ctrl+Shift+N", "t.close": "" }, theirs: 1 }) });
    expect(await loadKeys()).toBeNull();
    expect(actionFor("Ctrl+T", false)).toBeUndefined();
    expect(actionFor("Ctrl+Shift+N", true)).toBe("t.new");
    expect(actionFor("Ctrl+W", false)).toBeUndefined();
    expect(actionFor("J", false)).toBe("t.letter");
    expect(actionFor("J", true)).toBeUndefined();

    stops.push(startKeys());
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "n", ctrlKey: true, shiftKey: true, cancelable: true }));
    await until(() => ran.length === 1);
    expect(ran).toEqual(["new"]);

    await saveKeys({ "t.new": "Ctrl+T" });
    const saved = JSON.parse((bridge.callsOf("keys_file_save")[0] as { json: string }).json);
    expect(saved).toEqual({ theirs: 1, keys: { "t.new": "Ctrl+T" } });
    expect(actionFor("Ctrl+T", false)).toBe("t.new");
  });

  test("in a terminal Ctrl+W reaches the terminal and Ctrl+Shift+W closes the tab; in a field Ctrl+W closes it", async () => {
    const ran: string[] = [];
    stops.push(registerAction({ id: "t.close", title: "Close", keys: "Ctrl+W", run: () => ran.push("close") }));
    bridge.on("keys_file_load", { path: "/d/keys.json", text: "" });
    stops.push(startKeys());
    document.body.innerHTML = `<div class="xterm"><textarea class="xterm-helper-textarea"></textarea></div><input>`;
    const press = (on: Element, init: KeyboardEventInit) => {
      const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
      on.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const term = document.querySelector(".xterm-helper-textarea")!;
    expect(press(term, { key: "w", code: "KeyW", ctrlKey: true })).toBe(false);
    await new Promise((r) => setTimeout(r, 0));
    expect(ran).toEqual([]);
    expect(press(term, { key: "W", code: "KeyW", ctrlKey: true, shiftKey: true })).toBe(true);
    await until(() => ran.length === 1);
    expect(press(document.querySelector("input")!, { key: "w", code: "KeyW", ctrlKey: true })).toBe(true);
    await until(() => ran.length === 2);
    expect(ran).toEqual(["close", "close"]);
  });

  test("a refused save keeps the bindings as they were and rejects with the sentence", async () => {
    stops.push(registerAction({ id: "t.x", title: "X", keys: "Ctrl+T", run: () => {} }));
    bridge.on("keys_file_load", { path: "/d/keys.json", text: "" });
    await loadKeys();
    bridge.refuse("keys_file_save", "keys.json would be larger than 64 KB.");
    await expect(saveKeys({ "t.x": "Ctrl+Y" })).rejects.toThrow("keys.json would be larger than 64 KB.");
    expect(actionFor("Ctrl+T", false)).toBe("t.x");
  });
});

describe("quitting with unsaved files", () => {
  test.each([
    ["Quit anyway", 1, "3 files have changes that are not saved."],
    ["Keep working", 0, "1 file has changes that are not saved."],
  ])("%s", async (button, quits, line) => {
    const unsaved = quits ? 3 : 1;
    const root = document.createElement("div");
    document.body.append(root);
    stops.push(render(() => <ConfirmHost />, root));
    let saved = 0;
    stops.push(startMenus(async () => void saved++));
    bridge.emit("code-quit-asked", unsaved);
    await until(() => Boolean(document.querySelector("[role=dialog]")));
    expect(document.querySelector("[role=dialog]")!.textContent).toContain(line);
    const btn = [...document.querySelectorAll("button")].find((b) => b.textContent === button)!;
    btn.click();
    await until(() => !document.querySelector("[role=dialog]"));
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.callsOf("code_quit")).toHaveLength(quits);
    expect(saved).toBe(quits);
  });
});

describe("page errors", () => {
  test("are sent only with the person's consent, each once", async () => {
    bridge.on("crash_reports_status", { enabled: false, reconfirm: false });
    expect(await reportPageError("error", "off: boom", "at a")).toBe(false);
    expect(bridge.callsOf("crash_report_send")).toEqual([]);
  });

  test("under a consent to confirm again nothing is sent", async () => {
    vi.useFakeTimers({ now: Date.now() + 120_000 });
    try {
      bridge.on("crash_reports_status", { enabled: true, reconfirm: true });
      expect(await reportPageError("error", "old consent: boom", "")).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  test("with consent the report goes out once per message", async () => {
    vi.useFakeTimers({ now: Date.now() + 240_000 });
    try {
      bridge.on("crash_reports_status", { enabled: true, reconfirm: false });
      expect(await reportPageError("rejection", "yes: boom", "at f (x.js:1:2)")).toBe(true);
      expect(await reportPageError("rejection", "yes: boom", "at f (x.js:1:2)")).toBe(false);
      expect(bridge.callsOf("crash_report_send")).toEqual([{ report: { kind: "rejection", message: "yes: boom", stack: "at f (x.js:1:2)" } }]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a view that fails", () => {
  test("shows its sentence with Retry in its own tab while the frame and the other tabs go on; Retry builds it again", async () => {
    const { App } = await import("./App");
    const { closeTab, openTab, registerTabKind, showTab } = await import("../state/workbench");
    const { createMemo, createResource } = await import("solid-js");
    let fails = true;
    // An errored read inside a memo: the way a refused command reaches a view.
    registerTabKind("t-broken", () => {
      const [doc] = createResource(() => (fails ? Promise.reject(new Error("the folder /p is not there any more")) : Promise.resolve({ n: 3 })));
      const n = createMemo(() => doc()?.n ?? 0);
      return <p data-testid="broken-body">{`rows: ${n()}`}</p>;
    });
    registerTabKind("t-fine", () => <p data-testid="fine-body">fine</p>);
    const host = document.createElement("div");
    document.body.append(host);
    stops.push(render(() => <App />, host));
    stops.push(() => closeTab("t1"), () => closeTab("t2"));
    openTab({ key: "t2", kind: "t-fine", title: "Fine" });
    openTab({ key: "t1", kind: "t-broken", title: "Broken" });

    await until(() => host.querySelector("[data-testid=view-failed]") !== null);
    const failed = host.querySelector("[data-testid=view-failed]")!;
    expect(failed.querySelector(".error")!.textContent).toMatch(/^Broken could not be shown/);
    expect(failed.querySelector(".error-detail")!.textContent).toBe("the folder /p is not there any more");
    expect(host.querySelector(".topbar")).not.toBeNull();
    showTab("t2");
    expect(host.querySelector("[data-testid=fine-body]")!.textContent).toBe("fine");

    fails = false;
    showTab("t1");
    (failed.querySelector("button") as HTMLButtonElement).click();
    await until(() => host.querySelector("[data-testid=broken-body]")?.textContent === "rows: 3");
    expect(host.querySelector("[data-testid=view-failed]")).toBeNull();
  });
});

describe("the keys while tabs come and go", () => {
  // A start elsewhere shows its own tab for a moment and the person's tab is
  // shown again; a field they were typing into gets the keys back, unless
  // they put the keys somewhere else meanwhile.
  test.each([
    ["keeps typing into the field", false, "card-input"],
    ["moved the keys to the top bar meanwhile", true, "commands"],
  ])("a tab hidden and shown again: the person who %s has the keys there", async (_what, movesOn, where) => {
    vi.spyOn(Element.prototype, "getClientRects").mockImplementation(function (this: Element) {
      return (this.closest("[hidden]") ? [] : [{}]) as unknown as DOMRectList;
    });
    vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(() => {});
    stops.push(() => vi.restoreAllMocks());
    const { App } = await import("./App");
    const { closeTab, openTab, registerTabKind, showTab } = await import("../state/workbench");
    registerTabKind("t-card", () => <input data-testid="card-input" aria-label="Write" />);
    registerTabKind("t-else", () => <p>elsewhere</p>);
    const host = document.createElement("div");
    document.body.append(host);
    stops.push(render(() => <App />, host));
    stops.push(() => closeTab("card"), () => closeTab("else"));
    openTab({ key: "card", kind: "t-card", title: "Card" });
    const input = host.querySelector<HTMLInputElement>("[data-testid=card-input]")!;
    input.focus();
    const micro = () => new Promise<void>((r) => queueMicrotask(r));

    openTab({ key: "else", kind: "t-else", title: "Else" });
    await micro();
    // The field is hidden with its tab: the keys went to the shown tab's title.
    expect(document.activeElement?.textContent).toBe("Else");
    const commands = host.querySelector<HTMLButtonElement>(".topbar button.ghost")!;
    if (movesOn) commands.focus();
    showTab("card");
    await new Promise((r) => setTimeout(r, 0));
    expect(document.activeElement).toBe(where === "card-input" ? input : commands);
  });
});

describe("the top bar's palette chord", () => {
  test("it names the chord that opens the palette where the focus last was outside the top bar", async () => {
    const { App } = await import("./App");
    const { closeTab, openTab, registerTabKind } = await import("../state/workbench");
    stops.push(registerAction({ id: "app.palette", title: "Command palette", keys: "Ctrl+K", run: () => {} }));
    registerTabKind("t-term", () => (
      <div>
        <div class="xterm">
          <textarea data-testid="term-keys" />
        </div>
        <input data-testid="field" aria-label="Name" />
      </div>
    ));
    const host = document.createElement("div");
    document.body.append(host);
    stops.push(render(() => <App />, host));
    stops.push(() => closeTab("term"));
    openTab({ key: "term", kind: "t-term", title: "Shell" });
    const chord = () => host.querySelector("[data-testid=palette-chord]")?.textContent;
    expect(chord()).toBe("Ctrl+K");
    host.querySelector<HTMLTextAreaElement>("[data-testid=term-keys]")!.focus();
    expect(chord()).toBe("Ctrl+Shift+K");
    // Reaching for the button itself does not change what it said.
    host.querySelector<HTMLButtonElement>(".topbar button.ghost")!.focus();
    expect(chord()).toBe("Ctrl+Shift+K");
    host.querySelector<HTMLInputElement>("[data-testid=field]")!.focus();
    expect(chord()).toBe("Ctrl+K");
  });
});
