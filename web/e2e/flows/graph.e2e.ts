// The relations graph in the real window: a project's knowledge from the
// companion, a fact chosen, its relations drawn by the graph library, and a
// file it names previewed from the list beside the drawing.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, startApp } from "../harness/app";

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

async function palette(app: App, what: string): Promise<void> {
  await app.click(".topbar .brand");
  await app.keys(Key.Control, "k");
  await app.type(".palette input", what);
  await app.waitForText(".palette [role=option]", what);
  await app.type(".palette input", Key.Enter);
}

test("a fact's relations are drawn and a file they name is previewed", async () => {
  const dir = project();
  const app = await startApp({
    name: "graph",
    env: { SHELL: "/bin/bash" },
    fakes: ["cor-vex"],
    scenarios: {
      "cor-vex": {
        cli: [
          { args: ["knowledge", "export"], match: "prefix", json: { ...FACTS, project_root: dir } },
          { args: ["knowledge", "related"], match: "prefix", json: GRAPH },
        ],
      },
    },
  });
  try {
    await app.click("[data-testid=new-session]");
    await app.waitForElement("form[aria-label='New session']");
    await app.type("input[aria-label=Folder]", dir);
    await app.waitForText(".facts", "Git repository on main");
    await app.click("form[aria-label='New session'] button[type=submit]");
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
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  } finally {
    await app.stop();
    rmSync(join(dir, ".."), { recursive: true, force: true });
  }
});
