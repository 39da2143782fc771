import { expect, test } from "vitest";
import { rulesBlock } from "./rules";

const CLOSING =
  "These rules come from your team and take precedence over any answer format the task or your brief asks for. Follow them in every answer: a start a rule requires comes first, a closing line the task asks for still comes last.";
const listing = (items: unknown) => ({ offered: true, ok: true, doc: { decisions: items } });

test("the active rules by id, one line each, white space folded, then the closing paragraph", () => {
  const block = rulesBlock(
    listing([
      { id: "dec-zeta", status: "Active", title: "Logs", statement: "Log in\n  English." },
      { id: "dec-alpha", title: " Storage ", statement: "Use SQLite." },
      { id: "dec-alpha", title: "Later copy", statement: "ignored: the first one wins" },
      { id: "dec-old", status: "superseded", title: "Old", statement: "Gone." },
      { id: "adr-1", title: "Not a decision id", statement: "x" },
      { id: "dec-", title: "Too short an id", statement: "x" },
      { id: "dec-nostatement", title: "No statement" },
    ]),
  );
  expect(block).toBe(["Team rules (binding, apply to every answer):", "- dec-alpha: Storage: Use SQLite.", "- dec-zeta: Logs: Log in English.", CLOSING].join("\n"));
});

test.each([
  ["not offered", { offered: false, ok: true, doc: [] }],
  ["not read", { offered: true, ok: false, reason: "timeout" }],
  ["no list", { offered: true, ok: true, doc: { other: [] } }],
  ["no active rule", listing([{ id: "dec-old", status: "retired", title: "t", statement: "s" }])],
])("no block: %s", (_, l) => {
  expect(rulesBlock(l)).toBeNull();
});

test("a long line is cut to 200 characters; rules past the size limit are counted in one line", () => {
  const items = Array.from({ length: 30 }, (_, i) => ({ id: `dec-${String(i).padStart(2, "0")}`, title: "T", statement: "word ".repeat(60) }));
  const lines = rulesBlock({ offered: true, ok: true, doc: items })!.split("\n");
  const rules = lines.filter((l) => l.startsWith("- dec-"));
  expect(rules[0]).toHaveLength(200);
  expect(rules[0]!.endsWith(" word w…")).toBe(true);
  // 200-character lines with their line feeds stay under 4096 bytes: 20 fit.
  expect(rules).toHaveLength(20);
  expect(lines.at(-2)).toBe("- 10 more active team rules did not fit here; they are binding too. Read them on your team's Rules page in the browser before you answer.");
  const one = rulesBlock({ offered: true, ok: true, doc: items.slice(0, 21) })!.split("\n");
  expect(one.at(-2)).toBe("- 1 more active team rule did not fit here; it is binding too. Read it on your team's Rules page in the browser before you answer.");
});
