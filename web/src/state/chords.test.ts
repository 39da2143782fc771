// Who gets a chord: the app's action or what has the focus, by where the
// focus is, the chord, and what the person set in keys.json.
import { describe, expect, test } from "vitest";
import { type KeyPlace, type KeyRoute, isShellChord, placeOf, routeKey } from "./chords";

// The app's defaults as bound today, with the person's own chords on top.
function chords(own: Record<string, string> = {}): { map: Map<string, string>; own: Set<string> } {
  const defaults: Record<string, string> = {
    "tab.close": "Ctrl+W",
    "session.new": "Ctrl+T",
    "app.palette": "Ctrl+K",
    "tab.split": "Ctrl+\\",
    "app.inbox": "Ctrl+Shift+N",
    "tab.next": "Ctrl+Tab",
    "session.go.1": "Ctrl+1",
    "session.rename": "F2",
    "list.down": "J",
  };
  const map = new Map(Object.entries({ ...defaults, ...own }).filter(([, c]) => c));
  return { map, own: new Set(Object.keys(own)) };
}

const app = (id: string): KeyRoute => ({ to: "app", id });
const focus: KeyRoute = { to: "focus" };

describe("routing a chord", () => {
  test.each<[KeyPlace, string, Record<string, string>, KeyRoute]>([
    // A shell's control chords reach the terminal's program.
    ["terminal", "Ctrl+W", {}, focus],
    ["terminal", "Ctrl+T", {}, focus],
    ["terminal", "Ctrl+K", {}, focus],
    ["terminal", "Ctrl+\\", {}, focus],
    ["terminal", "Ctrl+U", {}, focus],
    ["terminal", "Ctrl+R", {}, focus],
    // The app's shortcuts there are their Ctrl+Shift forms.
    ["terminal", "Ctrl+Shift+W", {}, app("tab.close")],
    ["terminal", "Ctrl+Shift+K", {}, app("app.palette")],
    ["terminal", "Ctrl+Shift+\\", {}, app("tab.split")],
    // Chords a shell does not read stay the app's.
    ["terminal", "Ctrl+Shift+N", {}, app("app.inbox")],
    ["terminal", "Ctrl+Tab", {}, app("tab.next")],
    ["terminal", "Ctrl+1", {}, app("session.go.1")],
    ["terminal", "F2", {}, app("session.rename")],
    ["terminal", "J", {}, focus],
    ["terminal", "Ctrl+Shift+U", {}, focus],
    // What the person set in keys.json is theirs, in a terminal too.
    ["terminal", "Ctrl+W", { "tab.close": "Ctrl+W" }, app("tab.close")],
    ["terminal", "Ctrl+R", { "session.new": "Ctrl+R" }, app("session.new")],
    ["terminal", "Ctrl+T", { "session.new": "Ctrl+R" }, focus],
    ["terminal", "Ctrl+Shift+T", { "session.new": "" }, focus],
    // Outside terminals nothing changes.
    ["field", "Ctrl+W", {}, app("tab.close")],
    ["field", "Ctrl+\\", {}, app("tab.split")],
    ["field", "J", {}, focus],
    ["field", "Ctrl+Shift+W", {}, focus],
    ["page", "Ctrl+K", {}, app("app.palette")],
    ["page", "J", {}, app("list.down")],
    ["page", "Ctrl+T", { "session.new": "" }, focus],
    ["page", "", {}, focus],
  ])("in a %s, %s with keys.json %o goes to %o", (place, chord, own, route) => {
    const b = chords(own);
    expect(routeKey(chord, place, b.map, b.own)).toEqual(route);
  });

  test.each([
    ["Ctrl+W", true],
    ["Ctrl+\\", true],
    ["Ctrl+_", true],
    ["Ctrl+Space", true],
    ["Ctrl+1", false],
    ["Ctrl+Tab", false],
    ["Ctrl+Shift+W", false],
    ["Alt+W", false],
    ["W", false],
  ])("%s is a shell's chord: %s", (chord, yes) => {
    expect(isShellChord(chord)).toBe(yes);
  });

  test("the place is the terminal anywhere inside an xterm, a field in an input, else the page", () => {
    document.body.innerHTML = `<div class="xterm"><textarea class="xterm-helper-textarea"></textarea></div><input><textarea id="t"></textarea><button></button>`;
    expect(placeOf(document.querySelector(".xterm-helper-textarea"))).toBe("terminal");
    expect(placeOf(document.querySelector("input"))).toBe("field");
    expect(placeOf(document.querySelector("#t"))).toBe("field");
    expect(placeOf(document.querySelector("button"))).toBe("page");
    expect(placeOf(window)).toBe("page");
    document.body.innerHTML = "";
  });
});
