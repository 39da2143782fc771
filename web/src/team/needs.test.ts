import { afterEach, expect, test } from "vitest";
import { setNative } from "../bridge";
import type { NeedsYouItem } from "../bridge/commands/surface";
import { RecordingBridge } from "../bridge/recording";
import { addNeed, needs, resolveNeed } from "../state/needs";
import { readTeamNeeds, syncTeamNeeds } from "./needs";

afterEach(() => {
  for (const n of [...needs.items]) resolveNeed(n.key);
  setNative(undefined);
});

const item = (id: string, more: Partial<NeedsYouItem> = {}): NeedsYouItem => ({ id, kind: "decision", repo: null, ref: null, title: `Item ${id}`, why: null, recommendation: null, options: [], since: null, url: null, host: null, ...more });

test("team items join the inbox beside the sessions' own, and leave when the team's list drops them", () => {
  addNeed({ key: "agent:s1:perm-1", kind: "permission", title: "Run make?" });
  syncTeamNeeds([item("d-1", { why: "Two designs", recommendation: "Pick A", host: "devbox" }), item("d-2")]);
  expect(needs.items.map((n) => [n.key, n.kind])).toEqual([["agent:s1:perm-1", "permission"], ["team:devbox:d-1", "team"], ["team::d-2", "team"]]);
  expect(needs.items[1]!.detail).toBe("Two designs · Suggested: Pick A · on devbox");
  syncTeamNeeds([item("d-2"), item("d-3", { resolved_at: "2026-12-19T09:00:00Z" })]);
  expect(needs.items.map((n) => n.key)).toEqual(["agent:s1:perm-1", "team::d-2"]);
});

test("an overlap question is answered from the inbox with landing_answer, and opens a change with landing_open", async () => {
  const bridge = new RecordingBridge();
  setNative(bridge);
  syncTeamNeeds([item("landing-overlap-web-3-7", { options: ["land-3-first", "open-both"], host: "devbox" })]);
  const need = needs.items.find((n) => n.key === "team:devbox:landing-overlap-web-3-7")!;
  expect(need.actions!.map((a) => a.label)).toEqual(["Land #3 first", "Keep both open", "Open #3", "Open #7"]);
  await need.actions![3]!.run();
  expect(bridge.callsOf("landing_open")).toEqual([{ id: "landing-overlap-web-3-7", number: 7, host: "devbox" }]);
  await need.actions![1]!.run();
  expect(bridge.callsOf("landing_answer")).toEqual([{ id: "landing-overlap-web-3-7", choice: "open-both" }]);
  // Answered: out of the inbox at once.
  expect(needs.items.some((n) => n.key === need.key)).toBe(false);
});

test("a refused answer keeps the item; a failed read keeps what the inbox had", async () => {
  const bridge = new RecordingBridge().refuse("landing_answer", "The two tasks no longer change the same code.");
  setNative(bridge);
  syncTeamNeeds([item("landing-overlap-web-3-7", { options: ["open-both"] })]);
  await needs.items[0]!.actions![0]!.run();
  expect(needs.items).toHaveLength(1);
  bridge.refuse("needs_you_items", "Corvex did not answer.");
  await readTeamNeeds([]);
  expect(needs.items).toHaveLength(1);
  bridge.on("needs_you_items", { ok: true, items: [], reasons: {} });
  await readTeamNeeds(["devbox"]);
  expect(needs.items).toHaveLength(0);
  expect(bridge.callsOf("needs_you_items")).toEqual([{}, { hosts: ["devbox"] }]);
});
