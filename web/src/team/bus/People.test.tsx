import { afterEach, expect, test } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../../bridge";
import { RecordingBridge } from "../../bridge/recording";
import { People } from "./People";

const flush = () => new Promise((r) => setTimeout(r, 0));

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
  setNative(undefined);
});

test("nobody is said to be working until presence is read", async () => {
  let answer: (v: unknown) => void = () => {};
  setNative(new RecordingBridge().on("remote_presence", () => new Promise((r) => (answer = r))).on("members_list", { ok: true, members: [] }));
  const root = document.createElement("div");
  document.body.append(root);
  dispose = render(() => <People />, root);
  await flush();
  const working = () => root.querySelector(".card")!.textContent ?? "";
  expect(working()).toContain("Reading…");
  expect(working()).not.toContain("No one else is working.");
  answer({ ok: true, workers: [] });
  for (let i = 0; i < 50 && working().includes("Reading…"); i++) await flush();
  expect(working()).toContain("No one else is working.");
});
