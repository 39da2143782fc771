// Every Settings section, whichever view adds it, is reachable from the
// palette, and goes from it again when its view hands it back.
import { describe, expect, it } from "vitest";
import { searchActions } from "./palette";
import { settingsAt } from "./route";
import { registerSettingsSection } from "./settings";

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
