// The bridge's command and event names held against the native side's own
// sources, so that none is missing, extra or misspelt.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { SHELL_CALLS, TABLE_COMMANDS } from "./commands";
import { EVENT_NAMES, QUESTION_EVENTS } from "./events";

const SRC = join(__dirname, "../../../src");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(cpp|hpp)$/.test(name) ? [path] : [];
  });
}

describe("command names", () => {
  // The native table's rows are made from the commands' declarations.
  const table = readFileSync(join(SRC, "command/commands.decl"), "utf8");
  const native = [...table.matchAll(/^(\w+) (?:sync|async)\b/gm)].map((m) => m[1]);

  it("are exactly the native command table's", () => {
    expect(native.length).toBeGreaterThan(300);
    expect([...TABLE_COMMANDS].sort()).toEqual([...native].sort());
    expect(new Set(TABLE_COMMANDS).size).toBe(TABLE_COMMANDS.length);
  });

  it("of the shell's own calls are the ones the window answers", () => {
    const plugins = readFileSync(join(SRC, "shell/plugins.cpp"), "utf8");
    const answered = new Set([...plugins.matchAll(/name == "(plugin:[^"]+)"/g)].map((m) => m[1]!));
    expect([...SHELL_CALLS].sort()).toEqual([...answered].sort());
  });
});

describe("event names", () => {
  const text = sources(SRC)
    .map((p) => readFileSync(p, "utf8"))
    .join("\n");
  // Where the native side names an event it sends: emit calls, question
  // askers, diagnostics sinks, named event constants and the menu's table.
  const patterns = [
    /\bemit(?:_written|_quietly)?\(\s*(?:[\w.>-]+,\s*)?"([a-z]+(?:-[a-z]+)+)"/g,
    /\b(?:ask_frontend|asker\(\)|ask)\(\s*(?:[\w.>-]+,\s*)?"([a-z]+(?:-[a-z]+)+)"/g,
    /\bsink\(\s*"([a-z]+(?:-[a-z]+)+)"/g,
    /Event\w* = "([a-z]+(?:-[a-z]+)+)"/g,
    /\{"(menu-[a-z-]+)"/g,
  ];
  const sent = new Set(patterns.flatMap((re) => [...text.matchAll(re)].map((m) => m[1]!)));

  it("cover every event the native side sends", () => {
    expect(sent.size).toBeGreaterThan(15);
    // Record names of the companion's event stream are not events of the page.
    const pageEvents = [...sent].filter((e) => !["progress", "step", "line", "firm", "end"].includes(e));
    for (const name of pageEvents) expect(EVENT_NAMES, name).toContain(name);
  });

  it("are each written somewhere in the native sources", () => {
    for (const name of EVENT_NAMES) expect(text.includes(`"${name}"`), name).toBe(true);
  });

  it("include the four questions asked by id", () => {
    for (const q of QUESTION_EVENTS) expect(EVENT_NAMES).toContain(q);
  });
});
