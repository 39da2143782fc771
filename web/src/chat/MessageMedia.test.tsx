import { afterEach, expect, test, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import type { MediaInfo } from "../bridge/commands/code";
import { RecordingBridge } from "../bridge/recording";
import type { ItemContext } from "./Items";
import { MediaStrip } from "./MessageMedia";
import { newChat } from "../state/conversation";

afterEach(() => {
  document.body.innerHTML = "";
  setNative(undefined);
});

const info = (path: string, more: Partial<MediaInfo>): MediaInfo => ({
  path,
  name: path.split("/").pop()!,
  kind: "image",
  size: 10,
  token: "",
  v: "a-b",
  pages: null,
  aspect: null,
  missing: false,
  too_large: false,
  hidden: null,
  note: null,
  ...more,
});

async function until(check: () => boolean) {
  await vi.waitFor(() => {
    if (!check()) throw new Error("not yet");
  });
}

test("images load by token, a withheld file shows its sentence, and leaving declares the loads outdated", async () => {
  const answers: Record<string, MediaInfo> = {
    "/w/shot.png": info("/w/shot.png", { token: "0123456789abcdef0123456789abcdef" }),
    "/w/.env.png": info("/w/.env.png", { hidden: "Secret files stay out of view." }),
    "/w/gone.png": info("/w/gone.png", { missing: true }),
    "/w/report.pdf": info("/w/report.pdf", { kind: "pdf", token: "f".repeat(32), pages: 3 }),
  };
  const bridge = new RecordingBridge()
    .on("media_info", (a: { path: string }) => answers[a.path])
    .on("media_excerpt", { path: "/w/notes.txt", name: "notes.txt", kind: "text", size: 8, text: "one\ntwo", truncated: true, binary: false, missing: false, too_large: false, hidden: null });
  setNative(bridge);
  const chat = newChat("s1", "claude", "claude-stream");
  chat.agentSessionId = "c0ffee";
  const ctx: ItemContext = { chat, cwd: () => "/w", host: () => undefined };
  const root = document.createElement("div");
  document.body.append(root);
  const files = [...Object.keys(answers), "/w/notes.txt"].map((path) => ({ path, via: "read" }));
  const dispose = render(() => <MediaStrip files={files} ctx={ctx} />, root);

  await until(() => !!root.querySelector("img[data-testid=media-image]") && root.textContent!.includes("3 pages"));
  const img = root.querySelector<HTMLImageElement>("img[data-testid=media-image]")!;
  const first = /^cloudmedia:\/\/[^/]+\/0123456789abcdef0123456789abcdef\?g=(\d+)&thumb=480$/.exec(img.getAttribute("src")!);
  expect(first).not.toBeNull();
  expect(root.querySelectorAll("img")).toHaveLength(1); // never a path, never a withheld file
  expect(root.querySelector("[data-testid=media-withheld]")!.textContent).toContain("is withheld: Secret files stay out of view.");
  expect(root.textContent).toContain("gone.png is no longer there.");
  // A text file is no preview kind: named, not asked about.
  expect(bridge.callsOf("media_info").map((a) => (a as { path: string }).path)).not.toContain("/w/notes.txt");
  expect(bridge.callsOf("media_info")[0]).toEqual({ cwd: "/w", path: "/w/shot.png", session: "c0ffee" });
  // Its first lines come when asked for.
  root.querySelector<HTMLButtonElement>("[data-media-path='/w/notes.txt'] button[aria-expanded]")!.click();
  await until(() => !!root.querySelector("[data-testid=media-excerpt]"));
  expect(root.querySelector("[data-testid=media-excerpt]")!.textContent).toBe("one\ntwo\n…");
  expect(bridge.callsOf("media_excerpt")).toEqual([{ cwd: "/w", path: "/w/notes.txt", session: "c0ffee" }]);

  // Leaving before the pictures came: what is on its way is declared outdated.
  dispose();
  const cancels = bridge.callsOf("media_cancel") as { token: string; gen: number }[];
  expect(cancels.map((c) => c.token).sort()).toEqual(["0123456789abcdef0123456789abcdef", "f".repeat(32)].sort());
  const mark = cancels.find((c) => c.token.startsWith("0123"))!.gen;
  expect(mark).toBeGreaterThan(Number(first![1]));
  // Shown again, the image asks with a generation past that mark.
  const again = render(() => <MediaStrip files={files.slice(0, 1)} ctx={ctx} />, root);
  await until(() => !!root.querySelector("img[data-testid=media-image]"));
  expect(Number(/g=(\d+)/.exec(root.querySelector("img")!.getAttribute("src")!)![1])).toBeGreaterThanOrEqual(mark);
  again();
});
