// Words keep their origin through what the app composes of them, through a
// tool's answer, and through workspace.json.
import { describe, expect, test } from "vitest";
import { readWorkspace, writeWorkspace } from "../sessions/model";
import { type Wrote, appWords, askingOrigins, joinWords, quoted, titleFromOf, titleOf, unquote, words, wrote } from "./words";

const by = (session: string, asked: boolean): Wrote => ({ by: "session", session, name: session, asked, at: 1, words: "x" });

describe("words", () => {
  test("a line the app composes keeps every quoted piece's origin, and only text goes out", () => {
    const title = wrote("Api", by("asks", true));
    const line = words`- Your sessions waiting: ${joinWords([title, appWords("Docs")], "; ")} (${3} min).`;
    expect(line.text).toBe("- Your sessions waiting: Api; Docs (3 min).");
    expect(askingOrigins(line.from).map((o) => o.session)).toEqual(["asks"]);
    expect(JSON.stringify({ line })).toBe('{"line":"- Your sessions waiting: Api; Docs (3 min)."}');
  });

  test("an answer's Words anywhere, and parts composed from them, give plain text and their origins", () => {
    const name = wrote("Helper", by("asks", true));
    const shared = { name };
    const got = unquote({ sessions: [shared, shared], conflicts: quoted([{ from: "Helper" }], [wrote("", by("free", false))]), n: 2 });
    expect(got.value).toEqual({ sessions: [{ name: "Helper" }, { name: "Helper" }], conflicts: [{ from: "Helper" }], n: 2 });
    expect(got.from.map((o) => (o.by === "session" ? [o.session, o.asked] : o.by))).toEqual([["asks", true], ["free", false]]);
  });

  test("a title keeps who set it in workspace.json; a session without it reads as the app's own words", () => {
    const from = titleFromOf(wrote("Derar", by("asks", true)));
    const text = writeWorkspace({ projects: [], sessions: [{ id: "s1", kind: "acp", agent: "goose", title: "Derar", cwd: "/w", state: "idle", createdAt: 1, titleFrom: from }, { id: "s2", kind: "acp", agent: "goose", title: "Mine", cwd: "/w", state: "idle", createdAt: 1 }], layout: { tabs: [], active: [null, null], split: false }, rest: {} });
    const [s1, s2] = readWorkspace(text).sessions;
    expect(askingOrigins(titleOf(s1!).from)).toEqual([{ by: "session", session: "asks", name: "asks", asked: true, at: 1, words: "Derar" }]);
    expect(titleOf(s2!).from).toEqual([{ by: "app" }]);
  });
});
