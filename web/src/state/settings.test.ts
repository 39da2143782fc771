// Every Settings section, whichever view adds it, is reachable from the
// palette, and goes from it again when its view hands it back.
import { describe, expect, it } from "vitest";
import { searchActions } from "./palette";
import { settingsAt } from "./route";
import { chosenSection, registerSettingsSection } from "./settings";

const Empty = () => null;

describe("Settings sections in the palette", () => {
  it("offers each section by its title, opens it there, and drops it with the section", () => {
    const stop = registerSettingsSection({ id: "terminals-test", title: "Terminals test", order: 1, component: Empty });
    const quiet = registerSettingsSection({ id: "updates-test", title: "Updates test", order: 2, component: Empty, inPalette: false });
    const found = searchActions("settings terminals test");
    expect(found.map((a) => a.title)).toEqual(["Settings: Terminals test"]);
    found[0]!.run();
    expect(settingsAt()).toBe("terminals-test");
    expect(searchActions("settings updates test")).toEqual([]);
    stop();
    quiet();
    expect(searchActions("settings terminals test")).toEqual([]);
  });
});

describe("the section Settings opens on", () => {
  const section = (id: string, opensFirst?: boolean) => ({ id, title: id, order: 0, component: Empty, ...(opensFirst ? { opensFirst } : {}) });
  const list = [section("roles"), section("agents", true), section("mcp")];
  it.each([
    ["nothing asked for: the one marked to open first", "", "agents"],
    ["a section asked for by its id", "mcp", "mcp"],
    ["an id no section has", "gone", "agents"],
  ])("%s", (_what, at, shown) => {
    expect(chosenSection(list, at)?.id).toBe(shown);
  });
  it("is the first one when none is marked", () => {
    expect(chosenSection([section("roles"), section("mcp")], "")?.id).toBe("roles");
  });
});
