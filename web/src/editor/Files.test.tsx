import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { Files } from "./Files";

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
