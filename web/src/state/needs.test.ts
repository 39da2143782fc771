import { afterEach, describe, expect, it } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { addNeed, needCount, needs, needsOf, resolveNeed, resolveNeedsOf, startBadge } from "./needs";

afterEach(() => {
  for (const n of [...needs.items]) resolveNeed(n.key);
  setNative(undefined);
});

describe("the needs-you store", () => {
  it("keeps each item until its answer, the same key once, first time kept", () => {
    addNeed({ key: "a:1", kind: "permission", title: "Run npm test?", sessionId: "s1", since: 10 });
    addNeed({ key: "a:1", kind: "permission", title: "Run npm test? (again)", sessionId: "s1", since: 20 });
    addNeed({ key: "b:1", kind: "question", title: "Which branch?", sessionId: "s2" });
    expect(needCount()).toBe(2);
    expect(needsOf("s1")).toMatchObject([{ title: "Run npm test? (again)", since: 10 }]);
    resolveNeed("a:1");
    expect(needsOf("s1")).toEqual([]);
    resolveNeedsOf("s2");
    expect(needCount()).toBe(0);
  });

  it("puts the count on the desktop badge as it changes", async () => {
    const bridge = new RecordingBridge();
    setNative(bridge);
    const stop = startBadge();
    addNeed({ key: "x", kind: "secret", title: "A key for the tests" });
    addNeed({ key: "y", kind: "overlap", title: "Both edit a.txt" });
    resolveNeed("x");
    stop();
    expect(bridge.callsOf("dock_badge")).toEqual([{ count: 0 }, { count: 1 }, { count: 2 }, { count: 1 }]);
  });
});
