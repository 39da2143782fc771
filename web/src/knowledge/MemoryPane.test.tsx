// The Orchestrator's memory pane: a Corvex too old for it offers the
// update; records Corvex withheld, or a cut list, are said with the records
// that did come.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { render } from "solid-js/web";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { MemoryList } from "../bridge/commands/knowledge";
import { settingsAt } from "../state/route";
import { Memory } from "./KnowledgeView";

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
});
afterEach(() => {
  setNative(undefined);
  document.body.innerHTML = "";
});

function mount(answer: MemoryList, host?: string) {
  bridge.on("queen_memory", answer);
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Memory at={{ cwd: "/home/me/.corvex/queen", ...(host ? { host } : {}) }} />, root);
  const notices = () => [...root.querySelectorAll("[data-testid=memory-notice] p")].map((p) => p.textContent);
  const update = () => [...root.querySelectorAll<HTMLButtonElement>("[data-testid=memory-notice] button")].find((b) => b.textContent === "Update Corvex…");
  return { root, dispose, notices, update };
}

const fact = (key: string) => ({ category: "handoff", key, text: `remember ${key}` });
const withheldReason =
  "Corvex withheld the records (release.unadmitted_content): a record trips the gateway's redaction floor. The other records were read one part at a time; only the part with that record is missing.";

it("a Corvex too old for the memory offers its update", async () => {
  const v = mount({ ok: false, needs_update: true, reason: "Needs a newer Corvex (Local Read v1: cor-vex knowledge list --json).", facts: [], total: 0 });
  try {
    await vi.waitFor(() => expect(v.notices()).toEqual(["The Corvex on this computer is too old to show the Orchestrator's memory. Update it to see the memory here."]));
    v.update()!.click();
    expect(settingsAt()).toBe("corvex");
  } finally {
    v.dispose();
  }
});

it.each([
  ["withheld records", { ok: true, facts: [fact("a"), fact("b")], total: 2, withheld: true, reason: withheldReason } as MemoryList, `Not every memory is shown: Corvex held some back. ${withheldReason}`],
  ["a cut list", { ok: true, facts: [fact("a"), fact("b")], total: 9, truncated: true } as MemoryList, "2 of 9 memories are shown: Corvex sent only part of the list."],
])("%s: said above the records that came", async (_, answer, said) => {
  const v = mount(answer);
  try {
    await vi.waitFor(() => expect(v.root.querySelectorAll(".kn-text")).toHaveLength(2));
    expect(v.notices()).toEqual([said]);
    expect(v.update()).toBeUndefined();
  } finally {
    v.dispose();
  }
});

it("a whole list says nothing more, and a host's old Corvex is named without this computer's update", async () => {
  const whole = mount({ ok: true, facts: [fact("a")], total: 1, truncated: false });
  try {
    await vi.waitFor(() => expect(whole.root.querySelectorAll(".kn-text")).toHaveLength(1));
    expect(whole.notices()).toEqual([]);
  } finally {
    whole.dispose();
  }
  const host = mount({ ok: false, needs_update: true, reason: "Needs a newer Corvex.", facts: [], total: 0 }, "lab");
  try {
    await vi.waitFor(() => expect(host.notices()).toEqual(["The Corvex on lab is too old to show the Orchestrator's memory. Update it to see the memory here."]));
    expect(host.update()).toBeUndefined();
  } finally {
    host.dispose();
  }
});
