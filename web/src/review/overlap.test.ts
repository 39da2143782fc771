import { afterEach, describe, expect, it } from "vitest";
import { needs, resolveNeed } from "../state/needs";
import { LATELY_MS, answerOverlap, forgetEdits, overlaps, overlapsOf } from "../state/overlaps";
import { answerOverlapCheck } from "./overlap";

const q = (id: number, session: string, ...paths: string[]) => ({
  id,
  ws_session: session,
  agent_session_id: null,
  tool: "Edit",
  files: paths.map((p) => ({ file: `/repo/.git::${p}`, path: `/w/${p}` })),
});
const live = () => new AbortController().signal;

afterEach(() => {
  forgetEdits();
  for (const n of [...needs.items]) resolveNeed(n.key);
  for (const o of [...overlaps.list]) answerOverlap(o.id, { decision: "allow" });
});

describe("the overlap question", () => {
  it("lets an edit go on at once when nobody else changed the file lately", async () => {
    expect(await answerOverlapCheck(q(1, "s1", "a.rs"), live(), 1000)).toEqual({ result: { decision: "allow" } });
    // The same session again, and another file by another session: no question either.
    expect(await answerOverlapCheck(q(2, "s1", "a.rs"), live(), 2000)).toEqual({ result: { decision: "allow" } });
    expect(await answerOverlapCheck(q(3, "s2", "b.rs"), live(), 3000)).toEqual({ result: { decision: "allow" } });
    expect(needs.items).toEqual([]);
  });

  it("asks the person when another session changed the same key lately, and sends the denial's reason", async () => {
    await answerOverlapCheck(q(1, "s1", "a.rs"), live(), 1000);
    const pending = answerOverlapCheck(q(2, "s2", "a.rs"), live(), 1000 + 60_000);
    await Promise.resolve();
    expect(needs.items.map((n) => n.kind)).toEqual(["overlap"]);
    expect(overlapsOf("s1").map((o) => o.id)).toEqual([2]);
    expect(overlapsOf("s2").map((o) => o.id)).toEqual([2]);
    needs.items[0]!.actions!.find((a) => a.label === "Stop the edit")!.run();
    const answer = (await pending) as { result: { decision: string; reason: string } };
    expect(answer.result.decision).toBe("deny");
    expect(answer.result.reason).toContain("/w/a.rs");
    expect(needs.items).toEqual([]);
  });

  it("forgets edits older than the window", async () => {
    await answerOverlapCheck(q(1, "s1", "a.rs"), live(), 1000);
    expect(await answerOverlapCheck(q(2, "s2", "a.rs"), live(), 1000 + LATELY_MS + 1)).toEqual({ result: { decision: "allow" } });
  });

  it("takes the card away when the native side stops waiting", async () => {
    await answerOverlapCheck(q(1, "s1", "a.rs"), live(), 1000);
    const gone = new AbortController();
    void answerOverlapCheck(q(2, "s2", "a.rs"), gone.signal, 2000);
    await Promise.resolve();
    expect(overlaps.list).toHaveLength(1);
    gone.abort();
    expect(overlaps.list).toHaveLength(0);
    expect(needs.items).toEqual([]);
  });
});
