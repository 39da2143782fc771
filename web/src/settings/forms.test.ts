import { describe, expect, it } from "vitest";
import { classesOf, copyRole, keyToSend, skillArgs, lines, removeRole, replaceRole, serverDefinition, withDelivers, withPathClass, withStages, type Role, type RoleRegistry, type ServerForm } from "./forms";
import type { RoleProfile } from "../bridge/commands/roles";

const role = (id: string, over: Partial<Role> = {}): Role => ({
  id,
  name: id.toUpperCase(),
  skill: "",
  model: "",
  effort: "",
  permission: "default",
  allow: [],
  deny: [],
  skills: [],
  rules: [],
  cloud: false,
  ...over,
});
const profile = (over: Partial<RoleProfile> = {}): RoleProfile => ({ stages: [], delivers: "", read: [], write: [], deny_write: [], may_stop: false, availability: "now", ...over });
const reg = (roles: Role[]): RoleRegistry => ({ roles, limit: 8, version: 3, enforce_rights: false, share_builds: false });

describe("the roles form", () => {
  it("changes one role and keeps the rest and the catalogue's own members", () => {
    // A member this page does not know, as a newer catalogue may bring.
    const r = replaceRole({ ...reg([role("dev"), role("qa")]), extra: 1 } as RoleRegistry, "qa", { skill: "Test it.", rules: lines(" a \n\n b ") });
    expect(r.roles[1]).toMatchObject({ id: "qa", skill: "Test it.", rules: ["a", "b"] });
    expect(r.roles[0]).toEqual(role("dev"));
    expect((r as RoleRegistry & { extra?: number }).extra).toBe(1);
  });

  it("copies under a free id without the built-in source, and removes", () => {
    const base = reg([role("dev", { source: "corvex" }), role("dev-copy")]);
    const copied = copyRole(base, "dev");
    expect(copied.roles.map((r) => r.id)).toEqual(["dev", "dev-copy", "dev-copy-2"]);
    expect(copied.roles[2]).not.toHaveProperty("source");
    expect(copied.roles[2]!.name).toBe("DEV (copy)");
    expect(removeRole(copied, "dev").roles.map((r) => r.id)).toEqual(["dev-copy", "dev-copy-2"]);
  });

  it("sets stages only on a role that has a rights profile", () => {
    expect(withStages(role("a"), ["G1"])).toEqual({});
    expect(withStages(role("a", { profile: profile({ read: ["all"] }) }), ["G1", "G2"])).toEqual({
      profile: profile({ stages: ["G1", "G2"], read: ["all"] }),
    });
  });
});

describe("a rights profile's paths", () => {
  const profiled = role("dev", { profile: profile({ stages: ["G3"], read: ["repo", "docs"], write: ["own_worktree"], may_stop: true }) });
  it.each<[string, "read" | "write" | "deny_write", string, boolean, string[]]>([
    ["adds a class at the end", "write", "tests", true, ["own_worktree", "tests"]],
    ["keeps a class once", "read", "docs", true, ["repo", "docs"]],
    ["takes a class off", "read", "repo", false, ["docs"]],
    ["starts a list the profile lacks", "deny_write", "vault", true, ["vault"]],
  ])("%s", (_what, list, cls, on, want) => {
    const patch = withPathClass(profiled, list, cls, on);
    expect(classesOf({ ...profiled, ...patch }, list)).toEqual(want);
    // The other members of the profile stay as they were.
    expect(patch.profile).toMatchObject({ stages: ["G3"], may_stop: true });
  });

  it("changes nothing on a role without a profile, and reads a missing list as empty", () => {
    expect(withPathClass(role("a"), "read", "repo", true)).toEqual({});
    expect(withDelivers(role("a"), "x")).toEqual({});
    expect(classesOf(role("a", { profile: { stages: [] } as unknown as RoleProfile }), "write")).toEqual([]);
    expect(withDelivers(profiled, "A reviewed change.").profile).toMatchObject({ delivers: "A reviewed change.", read: ["repo", "docs"] });
  });
});

describe("the MCP server form", () => {
  const base: ServerForm = { name: "ev", agent: "claude", scope: "user", transport: "stdio", command: "node", args: "", url: "", env: "", headers: "" };
  it.each<[Partial<ServerForm>, unknown]>([
    [{}, { transport: "stdio", command: "node", args: [], env: [], headers: [] }],
    [{ args: "/p/index.js\nstdio\n" , env: "A=1\nTOKEN = x=y" }, { transport: "stdio", command: "node", args: ["/p/index.js", "stdio"], env: [["A", "1"], ["TOKEN", "x=y"]], headers: [] }],
    [{ transport: "http", url: " https://x/mcp ", headers: "Authorization: Bearer t" }, { transport: "http", url: "https://x/mcp", env: [], headers: [["Authorization", "Bearer t"]] }],
    [{ name: " " }, "Give the server a name."],
    [{ command: "" }, "Name the program that starts the server."],
    [{ transport: "sse" }, "Give the server's address."],
    [{ env: "NOEQUALS" }, "Write each variable as NAME=value."],
    [{ env: "=v" }, "Write each variable as NAME=value."],
    [{ transport: "http", url: "u", headers: "bad" }, "Write each header as NAME:value."],
  ])("%o gives %o", (over, want) => expect(serverDefinition({ ...base, ...over })).toEqual(want));
});

describe("the skill form", () => {
  it.each<[Parameters<typeof skillArgs>[0], unknown]>([
    [{ agent: "codex", scope: "user", cwd: "/p/api", source: " /s/pdf " }, { agent: "codex", scope: "user", source: "/s/pdf" }],
    [{ agent: "claude", scope: "project", cwd: "/p/api", source: "/s/pdf" }, { agent: "claude", scope: "project", cwd: "/p/api", source: "/s/pdf" }],
    [{ agent: "claude", scope: "project", cwd: " ", source: "/s/pdf" }, "Choose the project to add the skill to."],
    [{ agent: "claude", scope: "user", cwd: "", source: "" }, "Choose the skill's folder."],
    [{ agent: "claude", scope: "user", cwd: "", source: "skills/pdf" }, "Pick a folder."],
  ])("%o gives %o", (form, want) => expect(skillArgs(form)).toEqual(want));
});

describe("an API key as typed", () => {
  it.each([
    ["  sk-abc \n", "sk-abc"],
    ["", { refused: "Paste the key first." }],
    ["sk-a sk-b", { refused: "The key has spaces or line breaks in it; paste only the key." }],
  ])("%j", (typed, want) => expect(keyToSend(typed)).toEqual(want));
});
