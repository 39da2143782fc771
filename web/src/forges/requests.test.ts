import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import type { Mr, PrDetail, Under } from "../bridge/commands/forges";
import { mergeInOrder, pollPipelines } from "./requests";

const asked = vi.hoisted(() => ({ titles: [] as string[], answer: true }));
vi.mock("../ui/dialog", () => ({
  confirm: (o: { title: string }) => {
    asked.titles.push(o.title);
    return Promise.resolve(asked.answer);
  },
}));

let bridge: RecordingBridge;
beforeEach(() => {
  bridge = new RecordingBridge();
  setNative(bridge);
  asked.titles = [];
  asked.answer = true;
});
afterEach(() => setNative(undefined));

const at = { cwd: "/p" };
function mr(number: number, sha: string): Mr {
  return { number, ref: `!${number}`, title: `Request ${number}`, url: "", branch: `b${number}`, labels: [], draft: false, conflicts: false, sha, pipeline: null, squash: false, target: "main" };
}
// !3 is stacked on !2, which is stacked on !1; !1 goes into the base.
const under: Record<number, Under> = { 3: { state: "open", prs: [mr(2, "old2")] }, 2: { state: "open", prs: [mr(1, "old1")] }, 1: { state: "base" } };
const top = { ok: true, under: under[3] } as Extract<PrDetail, { ok: true }>;

function forge(refuse: number | null = null) {
  // Each read gives the head the request has now, not the one the stack was first read with.
  bridge.on("pr_review_detail", (a: { number: number }) => ({ ok: true, mr: mr(a.number, `now${a.number}`), under: under[a.number] }));
  bridge.on("pr_review_merge", (a: { number: number }) => (a.number === refuse ? { ok: false, reason: "the pipeline failed" } : { ok: true }));
}

describe("merging a stack of requests", () => {
  it("merges bottom first, each at the head it has now, after the person agrees", async () => {
    forge();
    const steps: unknown[] = [];
    expect(await mergeInOrder(at, mr(3, "top3"), top, (s) => steps.push(s))).toEqual({ outcome: null, merged: true });
    expect(asked.titles).toEqual(["Merge !1, then !2, then !3?"]);
    expect(bridge.callsOf("pr_review_merge")).toEqual([
      { cwd: "/p", number: 1, sha: "now1" },
      { cwd: "/p", number: 2, sha: "now2" },
      { cwd: "/p", number: 3, sha: "top3" },
    ]);
    expect(steps).toHaveLength(3);
  });

  it("stops at the first refusal, saying which and why", async () => {
    forge(2);
    const steps: { ok: boolean; text: string }[] = [];
    expect(await mergeInOrder(at, mr(3, "top3"), top, (s) => steps.push(s))).toEqual({ outcome: null, merged: true });
    expect(steps.map((s) => s.text)).toEqual(["!1 was merged.", "!2 was not merged: the pipeline failed"]);
    expect(bridge.callsOf("pr_review_merge")).toHaveLength(2);
  });

  it("merges nothing when the person says no", async () => {
    forge();
    asked.answer = false;
    expect(await mergeInOrder(at, mr(3, "top3"), top, () => {})).toEqual({ outcome: null, merged: false });
    expect(bridge.callsOf("pr_review_merge")).toEqual([]);
  });

  it.each([
    ["a read the forge refuses", () => bridge.on("pr_review_detail", { ok: false, reason: "The forge is down." }), "The forge is down."],
    ["a read that rejects", () => bridge.refuse("pr_review_detail", "The project folder is missing."), "The project folder is missing."],
  ])("%s settles as its sentence, with nothing merged", async (_, script, text) => {
    script();
    expect(await mergeInOrder(at, mr(3, "top3"), top, () => {})).toEqual({ outcome: { ok: false, text }, merged: false });
    expect(asked.titles).toEqual([]);
    expect(bridge.callsOf("pr_review_merge")).toEqual([]);
  });
});

it("a poll the native side refuses is an answer carrying its sentence", async () => {
  bridge.refuse("pipelines_poll", "glab is not signed in.");
  expect(await pollPipelines({ cwd: "/p", host: "lab" }, true)).toEqual({ ok: false, reason: "glab is not signed in." });
  expect(bridge.callsOf("pipelines_poll")).toEqual([{ cwd: "/p", host: "lab", auto: true }]);
});
