import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { Files } from "./Files";
import { workbench } from "../state/workbench";

let bridge: RecordingBridge;
let stop = () => {};
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => {
  stop();
  document.body.innerHTML = "";
  setNative(undefined);
});

it("a tree read again from a folder moved away shows its sentence and drops the stale tree", async () => {
  let gone = false;
  bridge.on("code_tree", () => {
    if (gone) throw "The project folder is missing.";
    return { files: ["a.ts", "src/b.ts"], truncated: false, source: "git" };
  });
  const rejections: unknown[] = [];
  const onRejection = (e: PromiseRejectionEvent) => rejections.push(e.reason);
  window.addEventListener("unhandledrejection", onRejection);
  const host = document.createElement("div");
  document.body.append(host);
  stop = render(() => <Files tab={{ key: "files:/p", kind: "files", title: "Files: p", data: { cwd: "/p" } }} />, host);
  const count = () => host.querySelector(".file-head .quiet")?.textContent;
  await vi.waitFor(() => expect(count()).toBe("2"));

  gone = true;
  (host.querySelector("button[title='Read the tree again']") as HTMLButtonElement).click();
  await vi.waitFor(() => expect(host.querySelector("[data-testid=tree-error] .error")?.textContent).toBe("The project folder is missing."));
  expect(count()).toBe("");
  expect(host.querySelectorAll(".tree-row").length).toBe(0);
  await new Promise((r) => setTimeout(r, 0));
  window.removeEventListener("unhandledrejection", onRejection);
  expect(rejections).toEqual([]);
});

it("a tree cut short offers the folder browser, which lists one level at a time and says why a folder is not listed", async () => {
  bridge
    .on("code_tree", () => ({ files: ["src/a.ts"], truncated: true, source: "git" }))
    .on("code_dir", (a: { dir: string }) =>
      a.dir === ""
        ? { available: true, via: "service", entries: [{ name: "src", dir: true }, { name: "build", dir: true }, { name: ".env", dir: false }] }
        : a.dir === "src"
          ? { available: true, via: "service", entries: [{ name: "a.ts", dir: false }] }
          : { available: false, why: "Corvex answered without listing the folder." },
    );
  const host = document.createElement("div");
  document.body.append(host);
  stop = render(() => <Files tab={{ key: "files:/p", kind: "files", title: "Files: p", data: { cwd: "/p" } }} />, host);
  const offer = await vi.waitFor(() => {
    const b = Array.from(host.querySelectorAll("button")).find((x) => x.textContent === "Browse folder by folder");
    expect(b).toBeTruthy();
    return b!;
  });
  offer.click();
  const rows = () => Array.from(host.querySelectorAll("[data-testid=folder-browser] .tree-row"), (r) => r.textContent?.trim());
  await vi.waitFor(() => expect(rows()).toEqual(["▸buildnot in git", "▸src", ".envnot in git"]));
  (host.querySelector("[data-dir-path=src]") as HTMLElement).click();
  await vi.waitFor(() => expect(rows()).toEqual(["a.ts"]));
  expect(host.querySelector("[data-testid=folder-browser] nav")?.textContent).toBe("project / src");
  (Array.from(host.querySelectorAll("[data-testid=folder-browser] nav button")).find((b) => b.textContent === "project") as HTMLButtonElement).click();
  await vi.waitFor(() => expect(rows()).toHaveLength(3));
  (host.querySelector("[data-dir-path=build]") as HTMLElement).click();
  await vi.waitFor(() => expect(host.querySelector("[data-testid=folder-why]")?.textContent).toBe("Corvex answered without listing the folder."));
  expect(bridge.callsOf("code_dir")).toEqual([{ cwd: "/p", dir: "" }, { cwd: "/p", dir: "src" }, { cwd: "/p", dir: "" }, { cwd: "/p", dir: "build" }]);
});

it("a refused listing shows its sentence", async () => {
  bridge.on("code_tree", () => ({ files: [], truncated: false, source: "git" })).refuse("code_dir", "This file is outside the project.");
  const host = document.createElement("div");
  document.body.append(host);
  stop = render(() => <Files tab={{ key: "files:/p", kind: "files", title: "Files: p", data: { cwd: "/p" } }} />, host);
  (host.querySelector("[data-testid=browse-folders]") as HTMLButtonElement).click();
  await vi.waitFor(() => expect(host.querySelector("[data-testid=folder-error] .error")?.textContent).toBe("This file is outside the project."));
});

it("names its glyph controls in words, and a file opened from the tree gets the keys once its editor is drawn", async () => {
  bridge.on("code_tree", () => ({ files: ["a.ts", "src/b.ts"], truncated: false, source: "git" }));
  const host = document.createElement("div");
  document.body.append(host);
  stop = render(() => <Files tab={{ key: "files:/p", kind: "files", title: "Files: p", data: { cwd: "/p" } }} />, host);
  await vi.waitFor(() => expect(host.querySelector(".tree-row[data-path='a.ts']")).not.toBeNull());
  // What a screen reader reads for each: its aria-label, else its text.
  const named = (el: Element) => el.getAttribute("aria-label") ?? el.textContent?.trim();
  expect(named(host.querySelector("button[title='Read the tree again']")!)).toBe("Read the tree again");
  expect(Array.from(host.querySelectorAll(".search-bar input[type=checkbox]"), named)).toEqual(["Regular expression", "Match case", "Whole words only"]);

  const list = host.querySelector<HTMLElement>(".files-tree .vlist")!;
  list.focus();
  host.querySelector<HTMLElement>(".tree-row[data-path='a.ts']")!.click();
  expect(workbench.active[0]).toBe("file::/p:a.ts");
  // The tab hides this view: the keys are nowhere until the editor is drawn.
  list.blur();
  document.body.insertAdjacentHTML("beforeend", `<div class="editor" data-tab="file::/p:a.ts"><div class="cm-content" contenteditable="true"></div></div>`);
  await vi.waitFor(() => expect(document.activeElement?.classList.contains("cm-content")).toBe(true));
});
