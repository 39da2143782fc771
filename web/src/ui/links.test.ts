// Where a link goes is seen before it opens: hidden characters, a text that
// says something else, a file outside the session's folder are asked about;
// a plain link inside it, or one that reads as its own target, is not.
import { afterEach, describe, expect, it, vi } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { ConfirmOptions } from "./dialog";

const asked: ConfirmOptions[] = [];
let answer = false;
vi.mock("./dialog", () => ({ confirm: (o: ConfirmOptions) => (asked.push(o), Promise.resolve(answer)) }));
const { openAsked, openOutsideLink } = await import("./links");

afterEach(() => {
  asked.length = 0;
  setNative(undefined);
});

const PLACE = { cwd: "/work/api" };

describe("opening a link", () => {
  it.each([
    ["a web link that reads as its address", "https://example.org/a", "https://example.org/a", null],
    ["a file in the session's folder", "src/main.ts:12", undefined, null],
    ["a link whose text says another place", "https://203.0.113.9/x", "https://example.org/docs", "Open this link?"],
    ["a file outside the session's folder", "/etc/passwd", undefined, "Open a file outside the session's folder?"],
    ["a parent folder reached by ..", "../secret/key.pem", undefined, "Open a file outside the session's folder?"],
    ["a target with direction marks", "https://example.org/\u202Egpj.exe", undefined, "Open a link with hidden characters?"],
    ["a path with a zero-width space", "src/ma\u200bin.ts", undefined, "Open a link with hidden characters?"],
  ])("%s", async (_n, target, text, title) => {
    const bridge = new RecordingBridge();
    setNative(bridge);
    answer = false;
    await openAsked(target, PLACE, text);
    expect(asked.map((o) => o.title)).toEqual(title ? [title] : []);
    // Asked and refused: nothing opens. Not asked: it opens as given.
    expect(bridge.callsOf("open_link")).toEqual(title ? [] : [{ target, cwd: "/work/api", reveal: false }]);
    for (const o of asked) expect((o.body as string[]).join(" ")).not.toMatch(/[\u202E\u200B]/);
  });

  it("shows the marks of a hidden target and opens it only once allowed", async () => {
    const bridge = new RecordingBridge();
    setNative(bridge);
    answer = true;
    await openAsked("https://example.org/\u202Egpj.exe", PLACE);
    expect(asked[0]!.body).toEqual(["It goes to https://example.org/⟨U+202E⟩gpj.exe.", "Its target holds hidden or reordering characters, shown here as their code points."]);
    expect(bridge.callsOf("open_link")).toEqual([{ target: "https://example.org/\u202Egpj.exe", cwd: "/work/api", reveal: false }]);
  });

  it("takes a link's text from the markup that was clicked", async () => {
    const bridge = new RecordingBridge();
    setNative(bridge);
    answer = false;
    const box = document.createElement("div");
    box.innerHTML = `<a href="https://203.0.113.9/x.sh"><b>docs.example.org</b></a>`;
    const e = new MouseEvent("click", { cancelable: true });
    Object.defineProperty(e, "target", { value: box.querySelector("b") });
    openOutsideLink(e, PLACE);
    await vi.waitFor(() => expect(asked).toHaveLength(1));
    expect(e.defaultPrevented).toBe(true);
    expect(asked[0]!.body).toEqual(["It reads “docs.example.org” and goes to https://203.0.113.9/x.sh."]);
    expect(bridge.callsOf("open_link")).toEqual([]);
  });
});
