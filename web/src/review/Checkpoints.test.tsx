// The checkpoints tab over a recording bridge: a going back that failed
// part-way offers its undo, and the undo list outlives the tab.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { TabOf } from "../state/workbench";
import { removeSession, upsertSession } from "../state/sessions";
import { ConfirmHost } from "../ui/dialog";
import { Checkpoints } from "./Checkpoints";
import { forgetReview } from "./store";

const PARTIAL =
  "/r/a.txt changed while going back. 1 file(s) could not be put back (a.txt); each one is left as it is now, and the copies from before are in /r/.git/corvex-rewind-t. The folder as it was is saved under refs/corvex/turns/s1/undo-4; Undo restore brings it back (undo-4).";

let bridge: RecordingBridge;
let root: HTMLDivElement;
let disposers: (() => void)[];

beforeEach(() => {
  bridge = new RecordingBridge()
    .on("rewind_points", [{ n: 1, at: 1, tree: "t", commit: "c", head: null }])
    .on("rewind_preview", { files: [{ path: "a.txt", status: "M" }], left: [], head_moved: false, busy: null });
  setNative(bridge);
  upsertSession({ id: "s1", kind: "terminal", agent: "shell", title: "Shell", cwd: "/r", state: "idle", createdAt: 1 });
  root = document.createElement("div");
  document.body.append(root);
  const dialogs = document.createElement("div");
  document.body.append(dialogs);
  disposers = [render(() => <ConfirmHost />, dialogs)];
});

afterEach(() => {
  for (const d of disposers) d();
  document.body.innerHTML = "";
  forgetReview("s1");
  removeSession("s1");
  setNative(undefined);
});

const tab: TabOf<"checkpoints"> = { key: "checkpoints:s1", kind: "checkpoints", title: "Checkpoints", sessionId: "s1", data: { sessionId: "s1" } };
const openTab = () => {
  const box = document.createElement("div");
  root.append(box);
  const dispose = render(() => <Checkpoints tab={tab} />, box);
  return () => {
    dispose();
    box.remove();
  };
};
const undoButtons = () => Array.from(root.querySelectorAll<HTMLButtonElement>("[data-testid=checkpoints] .review-files li.file button")).filter((b) => b.textContent?.trim() === "Undo");

async function goBack(): Promise<void> {
  await vi.waitFor(() => expect(root.querySelector("[data-point='1']")).not.toBeNull());
  root.querySelector<HTMLElement>("[data-point='1']")!.click();
  await vi.waitFor(() => expect(root.querySelector("button.danger:not([disabled])")).not.toBeNull());
  root.querySelector<HTMLButtonElement>("[data-testid=checkpoints] button.danger")!.click();
  await vi.waitFor(() => expect(document.querySelector(".modal-actions button.danger")).not.toBeNull());
  document.querySelector<HTMLButtonElement>(".modal-actions button.danger")!.click();
}

test("a going back that failed part-way says so and offers the undo its sentence names", async () => {
  bridge.refuse("rewind_restore", PARTIAL);
  disposers.push(openTab());
  await goBack();
  await vi.waitFor(() => expect(root.querySelector(".scm-outcome.error")?.textContent).toBe(PARTIAL));
  expect(undoButtons()).toHaveLength(1);
  expect(root.textContent).toContain("The failed going back to turn 1");
  undoButtons()[0]!.click();
  await vi.waitFor(() => expect(root.querySelector(".scm-outcome.ok")?.textContent).toBe("The folder is back as it was before going back."));
  expect((bridge.callsOf("rewind_undo")[0] as { k: number }).k).toBe(4);
  expect(undoButtons()).toHaveLength(0);
});

test("a plain refusal offers no undo", async () => {
  bridge.refuse("rewind_restore", "Another session is working in this folder.");
  disposers.push(openTab());
  await goBack();
  await vi.waitFor(() => expect(root.querySelector(".scm-outcome.error")).not.toBeNull());
  expect(undoButtons()).toHaveLength(0);
});

test("the undo of a going back is still offered after the tab closed and opened again", async () => {
  bridge.on("rewind_restore", { undo: 7, files: [{ path: "a.txt", status: "M" }], left: [] });
  const close = openTab();
  await goBack();
  await vi.waitFor(() => expect(undoButtons()).toHaveLength(1));
  close();
  disposers.push(openTab());
  await vi.waitFor(() => expect(undoButtons()).toHaveLength(1));
  undoButtons()[0]!.click();
  await vi.waitFor(() => expect(bridge.callsOf("rewind_undo")).toHaveLength(1));
  expect((bridge.callsOf("rewind_undo")[0] as { k: number }).k).toBe(7);
});
