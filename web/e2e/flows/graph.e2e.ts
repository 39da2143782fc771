// The relations graph in the real window: a project's knowledge from the
// companion, a fact chosen, its relations drawn by the graph library, and a
// file it names previewed from the list beside the drawing. Then the same
// window changes the knowledge (relate, remove, remember) and reads the
// companion's intel (a symbol found and opened, a read it does not offer, the
// index's figures).
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, startApp } from "../harness/app";
import { newSession, palette } from "../harness/page";

const GIT = ["-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid"];

function project(): string {
  const dir = join(mkdtempSync(join(tmpdir(), "corvex-e2e-")), "proj");
  execFileSync("git", ["init", "-q", "-b", "main", dir]);
  mkdirSync(join(dir, "src"));
  writeFileSync(join(dir, "src", "cache.ts"), "// Entries live for thirty seconds.\nexport const TTL = 30;\n");
  execFileSync("git", ["-C", dir, ...GIT, "add", "."]);
  execFileSync("git", ["-C", dir, ...GIT, "commit", "-qm", "first"]);
  return dir;
}

const FACTS = {
  project_root: "",
  facts: [
    { category: "architecture", key: "cache", value: "The cache keeps answers for thirty seconds", status: "verified" },
    { category: "decision", key: "ttl", value: "Thirty seconds was chosen over a minute", status: "verified" },
  ],
};

const GRAPH = {
  contract: "knowledge-related/1",
  root: "architecture/cache",
  nodes: [
    { id: "architecture/cache", distance: 0, text: "The cache keeps answers for thirty seconds" },
    { id: "decision/ttl", distance: 1, text: "Thirty seconds was chosen over a minute" },
    { id: "file:src/cache.ts", distance: 1 },
    { id: "decision/old", distance: 2, text: "A minute was tried first" },
  ],
  edges: [
    { from: "architecture/cache", to: "decision/ttl", relation: "cites" },
    { from: "architecture/cache", to: "file:src/cache.ts", relation: "anchors" },
    { from: "decision/ttl", to: "decision/old", relation: "supersedes" },
  ],
};

// The companion's service: a relation route, and the tools it offers (no
// data sources among them).
const SERVICE = {
  capabilities: {
    kind: "capabilities",
    version: "0.0.0-fake",
    tool_calls: true,
    server: { tools: { names: ["ctx_search", "ctx_callgraph", "ctx_graph", "ctx_index", "ctx_knowledge", "ctx_compose"] } },
    routes: [{ kind: "knowledge.related", path: "/v1/local/knowledge/related", method: "POST", params: ["project_root"] }],
  },
  routes: [
    {
      method: "POST",
      path: "/v1/local/knowledge/related",
      status: 200,
      json: { contract: "local-read/1", kind: "knowledge.related", edge: { from: "architecture/cache", to: "decision/ttl", relation: "depends_on", created: true } },
    },
  ],
};

// A field filled as the person's typing would leave it.
async function fill(app: App, css: string, value: string): Promise<void> {
  await app.waitForElement(css);
  await app.execute(
    `const el = document.querySelector(arguments[0]);
     el.value = arguments[1];
     el.dispatchEvent(new Event(el.tagName === "SELECT" ? "change" : "input", { bubbles: true }));`,
    [css, value],
  );
}

// The arguments of each knowledge-tool call the fake companion received.
const knowledgeCalls = (app: App) =>
  app
    .fakeLog("cor-vex")
    .map((e) => e.argv as string[] | undefined)
    .filter((a): a is string[] => !!a && a[0] === "call" && a[1] === "ctx_knowledge")
    .map((a) => JSON.parse(a[a.length - 1]!) as Record<string, unknown>);

test("a fact's relations are drawn, a file they name is previewed, the knowledge is changed and the companion's intel is read", async () => {
  const dir = project();
  const app = await startApp({
    name: "graph",
    env: { SHELL: "/bin/bash" },
    fakes: ["cor-vex"],
    scenarios: {
      "cor-vex": {
        cli: [
          // Read again after the edit, the list holds the edited fact.
          { args: ["knowledge", "export"], match: "prefix", json: { ...FACTS, project_root: dir }, then: [{ json: { ...FACTS, project_root: dir, facts: [{ ...FACTS.facts[0], value: "The cache keeps answers for a minute" }, FACTS.facts[1]] } }] },
          { args: ["knowledge", "related"], match: "prefix", json: GRAPH },
          { args: ["call", "ctx_knowledge", "--project-root", dir, "--json", JSON.stringify({ action: "remove", category: "architecture", key: "cache" })], stdout: "Removed [architecture] cache\n" },
          { args: ["call", "ctx_knowledge"], match: "prefix", stdout: "Remembered [decision] db: Postgres keeps the sessions\n" },
          { args: ["call", "ctx_search"], match: "prefix", stdout: "src/cache.ts:2: export const TTL = 30;\n(1 match in 1 file)\n" },
          { args: ["call", "ctx_callgraph"], match: "prefix", stderr: "No symbol named parse in this project.\n", exit: 1 },
          { args: ["call", "ctx_index"], match: "prefix", json: { kind: "index.status", files_indexed: 1240, build_ms: 2500, stale: false } },
        ],
        service: SERVICE,
      },
    },
  });
  try {
    await newSession(app, { folder: dir, facts: "Git repository on main" });
    await app.waitForElement("[data-testid^=session-row-]");
    await palette(app, "Knowledge, docs and memory of this session's project");
    await app.waitForText("[data-testid=knowledge] .kn-fact", "The cache keeps answers for thirty seconds");
    await app.execute(
      `Array.from(document.querySelectorAll("[data-testid=knowledge] .kn-fact")).find((f) => f.textContent.includes("The cache keeps")).click();`,
    );

    // Drawn: four nodes laid out, and the canvas holds more than its ground.
    expect(await app.waitFor("the graph to be laid out", () => app.execute<string | null>(`return document.querySelector("[data-testid=graph]").getAttribute("data-drawn")`), 60_000)).toBe("4");
    const inked = await app.waitFor("ink on the graph's canvas", () =>
      app.execute<number | null>(
        `const cs = Array.from(document.querySelectorAll("[data-testid=graph] canvas")).filter((c) => c.width > 0 && c.height > 0);
         let n = 0;
         for (const c of cs) {
           const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
           for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
         }
         return n > 200 ? n : null;`,
      ),
    );
    expect(inked).toBeGreaterThan(200);
    await app.screenshot("graph");

    // The related list says how each is reached; the file opens in the preview.
    expect(await app.texts("[data-testid=related] li")).toEqual([
      "cites Thirty seconds was chosen over a minute",
      "anchors src/cache.ts",
      "supersedes A minute was tried first",
    ]);
    await app.click("[data-testid=related] button.link");
    await app.waitForText(".anchor-preview pre", "export const TTL = 30;");
    await app.screenshot("anchor");

    // Edited: the companion's answer does not prove it, so the list is the
    // proof; the sentence stays while the list read again replaces the fact.
    await app.click("[data-testid=fact-edit]");
    await fill(app, "form[aria-label='Edit the fact'] textarea", "The cache keeps answers for a minute");
    await app.click("form[aria-label='Edit the fact'] button[type=submit]");
    await app.waitForText(".kn-related > .pad > p", "The cache keeps answers for a minute");
    expect(await app.texts("[data-testid=fact-said]")).toEqual(["Corvex did not confirm it; the list shows whether it was saved."]);

    // Relating a fact to itself is refused where the relation was asked for.
    await app.click("[data-testid=fact-relate]");
    await fill(app, "form[aria-label='Relate the fact'] input[aria-label='Related fact']", "architecture/cache");
    await app.click("form[aria-label='Relate the fact'] button[type=submit]");
    await app.waitForText("[data-testid=fact-said-error]", "An entry cannot relate to itself.");
    await fill(app, "form[aria-label='Relate the fact'] select[aria-label=Relation]", "depends_on");
    await fill(app, "form[aria-label='Relate the fact'] input[aria-label='Related fact']", "decision/ttl");
    await app.click("form[aria-label='Relate the fact'] button[type=submit]");
    await app.waitForText("[data-testid=fact-said]", "architecture/cache now depends on decision/ttl.");
    const related = app.fakeLog("cor-vex").filter((e) => e.type === "http" && e.path === "/v1/local/knowledge/related");
    expect(related.map((e) => JSON.parse(String(e.body)))).toEqual([{ from: "architecture/cache", to: "decision/ttl", relation: "depends_on", project_root: dir }]);

    // Removed after the person confirms it.
    await app.click("[data-testid=fact-remove]");
    await app.click(".modal[role=dialog] button.danger");
    await app.waitForText("[data-testid=fact-said]", "Removed architecture/cache.");

    // Remembered: a confidence the companion would drop is refused first.
    await app.click("[data-testid=remember-open]");
    await fill(app, "form[aria-label='Remember a fact'] input[aria-label=Category]", "decision");
    await fill(app, "form[aria-label='Remember a fact'] input[aria-label=Key]", "db");
    await fill(app, "form[aria-label='Remember a fact'] textarea", "Postgres keeps the sessions");
    await fill(app, "form[aria-label='Remember a fact'] input[aria-label=Confidence]", "1.5");
    await app.click("form[aria-label='Remember a fact'] button[type=submit]");
    await app.waitForText("[data-testid=remember-said-error]", "Confidence is a number from 0 to 1.");
    await fill(app, "form[aria-label='Remember a fact'] input[aria-label=Confidence]", "0.9");
    await app.click("form[aria-label='Remember a fact'] button[type=submit]");
    await app.waitForText("[data-testid=remember-said]", "Remembered decision/db.");
    expect(await app.texts("[data-testid=fact-said]")).toEqual(["Removed architecture/cache."]);
    expect(knowledgeCalls(app)).toEqual([
      { action: "remember", category: "architecture", key: "cache", value: "The cache keeps answers for a minute" },
      { action: "remove", category: "architecture", key: "cache" },
      { action: "remember", category: "decision", key: "db", value: "Postgres keeps the sessions", confidence: 0.9 },
    ]);
    await app.screenshot("remembered");

    // Intel: a symbol found, at its place, opens in the editor.
    await app.execute(`Array.from(document.querySelectorAll("[data-testid=knowledge] .seg button")).find((b) => b.textContent === "Intel").click();`);
    await fill(app, "select[aria-label='What to read']", "symbol");
    await fill(app, "[data-testid=intel] input[aria-label=Symbol]", "TTL");
    await app.click("form[aria-label='Ask Corvex'] button[type=submit]");
    await app.waitForText("[data-testid=intel-rows] li", "export const TTL = 30;");
    expect(await app.texts("[data-testid=intel-rows] li button")).toEqual(["src/cache.ts:2"]);
    expect(await app.texts("[data-testid=intel-lines] p")).toEqual(["(1 match in 1 file)"]);
    const search = app.fakeLog("cor-vex").find((e) => (e.argv as string[] | undefined)?.[1] === "ctx_search")!.argv as string[];
    expect(JSON.parse(search[search.length - 1]!)).toEqual({ action: "symbol", name: "TTL" });
    await app.screenshot("intel-symbol");
    await app.click("[data-testid=intel-rows] li button");
    await app.waitFor("the file's tab", async () => (await app.texts(".tab.active .tab-title")).includes("cache.ts"));

    // Back in the pane: a read the companion refuses says why.
    await app.execute(`Array.from(document.querySelectorAll(".tab .tab-title")).find((t) => t.textContent.startsWith("Knowledge")).click();`);
    await fill(app, "select[aria-label='What to read']", "callers");
    await fill(app, "[data-testid=intel] input[aria-label=Symbol]", "parse");
    await app.click("form[aria-label='Ask Corvex'] button[type=submit]");
    await app.waitForText("[data-testid=intel-error]", "No symbol named parse in this project.");

    // Data sources are not among this companion's tools.
    await fill(app, "select[aria-label='What to read']", "providers");
    await app.waitForText("[data-testid=intel-unavailable]", "The Corvex on this computer does not offer “Data sources”.");
    await fill(app, "select[aria-label='What to read']", "index-status");
    await app.click("form[aria-label='Ask Corvex'] button[type=submit]");
    await app.waitForText("[data-testid=intel-figures]", "2.5 s");
    expect(await app.texts("[data-testid=intel-figures] dt, [data-testid=intel-figures] dd")).toEqual(["Files indexed", "1,240", "Build", "2.5 s", "Stale", "no"]);
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  } finally {
    await app.stop();
    rmSync(join(dir, ".."), { recursive: true, force: true });
  }
});
