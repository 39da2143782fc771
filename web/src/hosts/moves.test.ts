import { describe, expect, it } from "vitest";
import type { Preflight } from "../bridge/commands/moves";
import { moveLabel, distinctTops, follow, followed, hostFolderFor, preflightLines, saveFollowed, unfollow } from "./moves";

function plan(over: Partial<Preflight> = {}): Preflight {
  return {
    home: "/home/ana",
    rcwd: "/home/ana/src/app",
    top: "/w/app",
    repo: true,
    branch: "main",
    behind: false,
    changed: [],
    changed_total: 0,
    stays: [],
    secrets: [],
    transcripts: [],
    same: false,
    blocked: null,
    ...over,
  };
}

describe("moves", () => {
  it.each([
    ["/w/app", "~/src/app"],
    ["/w/app/", "~/src/app"],
    ["/", "~/src/work"],
  ])("%s goes to %s on the host", (top, rcwd) => expect(hostFolderFor(top)).toBe(rcwd));

  it.each([
    [0, 0, "Nothing can move yet"],
    [1, 0, "Move 1 folder"],
    [3, 0, "Move 3 folders"],
    [1, 1, "Move 1 folder with 1 session"],
    [2, 3, "Move 2 folders with 3 sessions"],
  ])("%i movable folders, %i sessions: %s", (n, sessions, label) => expect(moveLabel(n, sessions)).toBe(label));

  it("keeps one top per folder, dropping folders outside git", () => {
    expect(distinctTops(["/a", null, "/b", "/a"])).toEqual(["/a", "/b"]);
  });

  it("puts the blocker and the secret-like files before what goes over", () => {
    const p = plan({
      secrets: [".env", "id_rsa"],
      blocked: "Uncommitted files that look like secrets never leave this computer: .env, id_rsa.",
      changed_total: 1,
    });
    const shown = preflightLines(p);
    expect(shown.blocked).toMatch(/never leave this computer/);
    expect(shown.lines[0]).toBe("Files that look like secrets: .env, id_rsa");
    expect(shown.lines).toContain("1 uncommitted file; nothing moves while it is blocked.");
    expect(preflightLines(plan({ changed_total: 2 })).lines[0]).toBe("2 uncommitted files go over exactly.");
    expect(preflightLines(plan({ changed_total: 1 })).lines[0]).toBe("1 uncommitted file goes over exactly.");
    expect(shown.lines.at(-1)).toBe("To /home/ana/src/app on main.");
    expect(preflightLines(plan()).lines).toEqual(["To /home/ana/src/app on main."]);
  });

  it("keeps the followed checkouts, one per host and folder, and drops damaged storage", () => {
    const mem = new Map<string, string>();
    const storage = { getItem: (k: string) => mem.get(k) ?? null, setItem: (k: string, v: string) => void mem.set(k, v) };
    const t = { alias: "box", label: "box", root: "/w/app", remote_root: "/h/src/app" };
    let list = follow(follow([], t), { ...t, remote_root: "/h/src/app2" });
    expect(list).toHaveLength(1);
    saveFollowed(list, storage);
    expect(followed(storage)).toEqual([{ ...t, remote_root: "/h/src/app2" }]);
    list = unfollow(list, "box", "/w/app");
    expect(list).toEqual([]);
    mem.set("corvex.hosts.follow", '[{"alias":1}, "x", {"alias":"a","label":"a","root":"/r","remote_root":"/h"}]');
    expect(followed(storage)).toEqual([{ alias: "a", label: "a", root: "/r", remote_root: "/h" }]);
    mem.set("corvex.hosts.follow", "{not json");
    expect(followed(storage)).toEqual([]);
  });
});
