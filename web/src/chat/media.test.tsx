import { describe, expect, it } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { MediaPanel } from "./MediaPanel";
import { type MediaExcerpt, type MediaInfo, excerptNotice, infoNotice, mediaUrl, previewKind } from "./media";

const info = (over: Partial<MediaInfo>): MediaInfo => ({
  path: "/w/a.png", name: "a.png", kind: "image", size: 2048, token: "t1", v: "800-1",
  pages: null, aspect: null, missing: false, too_large: false, hidden: null, note: null, ...over,
});
const excerpt = (over: Partial<MediaExcerpt>): MediaExcerpt => ({
  path: "/w/a.txt", name: "a.txt", kind: "text", size: 4, text: "one\n", truncated: false, binary: false, missing: false, too_large: false, hidden: null, ...over,
});

describe("media previews", () => {
  it.each([
    ["shot.PNG", "image"],
    ["/w/x.jpeg", "image"],
    ["a.heic", "image"],
    ["d.svg", "svg"],
    ["r.pdf", "pdf"],
    ["notes.txt", null],
    ["/w/dir.png/file", null],
    ["Makefile", null],
  ])("%s has the preview kind %s", (path, kind) => expect(previewKind(path)).toBe(kind));

  it.each<[string, Partial<MediaInfo>, string | null]>([
    ["withheld: the companion's sentence", { hidden: "Secret files stay out of view.", token: "" }, "Secret files stay out of view."],
    ["missing", { missing: true, token: "", size: 0 }, "This file no longer exists."],
    ["too large, with the kind's limit", { too_large: true, token: "", kind: "pdf", size: 300 * 1024 * 1024 }, "This file is too large to preview (300.0 MB; the limit is 200 MB)."],
    ["a PDF that could not be counted", { note: "The PDF could not be read.", token: "", kind: "pdf" }, "The PDF could not be read."],
    ["no token for another reason", { token: "" }, "This file cannot be previewed."],
    ["shown", {}, null],
  ])("facts %s", (_, over, want) => expect(infoNotice(info(over))).toBe(want));

  it.each<[string, Partial<MediaExcerpt>, string | null]>([
    ["withheld", { hidden: "Secret files stay out of view.", text: null }, "Secret files stay out of view."],
    ["binary", { binary: true, text: null }, "This file is not text."],
    ["an unknown kind", { kind: "file", text: null }, "This kind of file has no preview; open it instead."],
    ["a host file over 2 MB", { too_large: true, text: null, size: 3 * 1024 * 1024 }, "This file is too large for an excerpt (3.0 MB; files of a host show up to 2 MB)."],
    ["text", {}, null],
  ])("excerpt %s", (_, over, want) => expect(excerptNotice(excerpt(over))).toBe(want));

  it("asks for a token's bytes with the generation and the picture's size", () => {
    expect(mediaUrl("ab", 3, { thumb: 640 })).toBe("cloudmedia://media/ab?g=3&thumb=640");
    expect(mediaUrl("ab", 4, { page: 0, width: 640 })).toBe("cloudmedia://media/ab?g=4&page=0&w=640");
  });
});

describe("the media panel", () => {
  const mount = (bridge: RecordingBridge, refs: { path: string; at: number; via: string }[]) => {
    setNative(bridge);
    const root = document.createElement("div");
    document.body.appendChild(root);
    const ctx = { chat: {} as never, cwd: () => "/w", host: () => undefined };
    const dispose = render(() => <MediaPanel ctx={ctx} session={() => "s-1"} refs={() => refs} />, root);
    return { root, dispose };
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const toggle = async (root: HTMLElement, name: string) => {
    [...root.querySelectorAll<HTMLButtonElement>(".media-row button")].find((b) => b.textContent === name)!.click();
    await settle();
  };

  it("drops the request of a picture closed before it came, and asks anew above that mark", async () => {
    const bridge = new RecordingBridge().on("media_info", info({ token: "tok" }));
    const { root, dispose } = mount(bridge, [{ path: "/w/a.png", at: 0, via: "read" }]);
    await toggle(root, "a.png");
    const first = root.querySelector("img")!.getAttribute("src")!;
    expect(bridge.callsOf("media_info")).toEqual([{ cwd: "/w", path: "/w/a.png", session: "s-1" }]);
    await toggle(root, "a.png");
    const g = Number(new URL(first.replace("cloudmedia:", "http:")).searchParams.get("g"));
    expect(bridge.callsOf("media_cancel")).toEqual([{ token: "tok", gen: g + 1 }]);
    // Opened again: served, since its generation is not below the mark.
    await toggle(root, "a.png");
    const again = Number(new URL(root.querySelector("img")!.getAttribute("src")!.replace("cloudmedia:", "http:")).searchParams.get("g"));
    expect(again).toBeGreaterThanOrEqual(g + 1);
    // Once the picture is there, closing it cancels nothing.
    root.querySelector("img")!.dispatchEvent(new Event("load"));
    await toggle(root, "a.png");
    expect(bridge.callsOf("media_cancel")).toHaveLength(1);
    dispose();
  });

  it("shows a withheld file as withheld, with no picture, and a text file's head", async () => {
    const bridge = new RecordingBridge()
      .on("media_info", info({ path: "/w/.env.png", name: ".env.png", hidden: "Secret files stay out of view.", token: "" }))
      .on("media_excerpt", excerpt({ text: "first line\n", truncated: true }));
    const { root, dispose } = mount(bridge, [
      { path: "/w/.env.png", at: 0, via: "read" },
      { path: "/w/a.txt", at: 1, via: "written" },
    ]);
    await toggle(root, ".env.png");
    expect(root.querySelector("[data-testid=media-notice]")!.textContent).toBe("Secret files stay out of view.");
    expect(root.querySelector("img")).toBeNull();
    await toggle(root, "a.txt");
    expect(root.querySelector(".media-excerpt pre")!.textContent).toBe("first line\n");
    expect(root.textContent).toContain("Only the beginning of the file is shown.");
    dispose();
  });

  it("says an opener's refusal where the file is", async () => {
    const bridge = new RecordingBridge().on("media_excerpt", excerpt({})).refuse("media_open", "This file no longer exists.");
    const { root, dispose } = mount(bridge, [{ path: "/w/a.txt", at: 0, via: "read" }]);
    await toggle(root, "a.txt");
    [...root.querySelectorAll<HTMLButtonElement>(".media-actions button")].find((b) => b.textContent === "Show in folder")!.click();
    await settle();
    expect(bridge.callsOf("media_open")).toEqual([{ cwd: "/w", path: "/w/a.txt", session: "s-1", reveal: true }]);
    expect(root.querySelector("[role=alert]")!.textContent).toBe("This file no longer exists.");
    dispose();
  });
});
