// MCP servers in Settings: the reference server from npm (tests/peers) is
// added to Claude Code, tested with the tools it lists, removed and taken
// back within the five seconds; a form with no program says what is missing.
// A skill is added to Codex for the person, and one for a project waits for
// the project to be chosen.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { paths, withApp } from "../harness/app";
import { fill, openSection } from "../harness/settings";

const server = join(paths().source, "tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js");

test("the reference server is added, tested, removed and kept by undo", () =>
  withApp({ name: "settings-mcp", home: { "skills-src/pdf/SKILL.md": "---\nname: pdf\ndescription: Reads PDF files.\n---\n" } }, async (app) => {
    expect(existsSync(server), `run: npm ci --ignore-scripts --prefix tests/peers (${server} is missing)`).toBe(true);
    await openSection(app, "MCP servers and skills");
    // The app's own servers are listed; ours is not there yet.
    await app.waitForElement("[data-server=cloud]");
    expect(await app.find("[data-server=everything]")).toBeNull();

    // A server without a program is refused where the person typed.
    await app.click("[data-test=mcp-add]");
    await fill(app, "[data-test=mcp-name]", "everything");
    await app.click("[data-test=mcp-form-add]");
    await app.waitForText("[data-test=mcp-form-error]", "Name the program that starts the server.");

    await fill(app, "[data-test=mcp-command]", process.execPath);
    await fill(app, "[data-test=mcp-args]", `${server}\nstdio`);
    await app.click("[data-test=mcp-form-add]");
    await app.waitForText(".toast span", "everything is added to claude.");
    await app.waitForElement("[data-server=everything]");
    const config = JSON.parse(readFileSync(join(app.home, ".claude.json"), "utf8")) as { mcpServers: Record<string, { command: string; args: string[] }> };
    expect(config.mcpServers.everything).toMatchObject({ command: process.execPath, args: [server, "stdio"] });

    // The test runs the exchange and shows what the server said.
    await app.click("[data-server=everything] [data-test=mcp-test]");
    const result = await app.waitForText("[data-server=everything] [data-test=mcp-result]", / tools? in \d+ ms/, 60_000);
    expect(result).toContain("mcp-servers/everything");
    const tools = await app.texts("[data-server=everything] .mcp-tools");
    expect(tools[0]).toContain("echo");
    expect(tools[0]).toContain("get-sum");
    await app.screenshot("tested");

    // Removed: gone from the list with an undo for five seconds; undo keeps it.
    await app.click("[data-server=everything] [data-test=mcp-remove]");
    await app.waitForText("[data-test=mcp-undo-bar]", /everything is removed in [1-5] s\./);
    await app.waitFor("the server to leave the list", async () => (await app.find("[data-server=everything]")) === null);
    await app.screenshot("removing");
    await app.click("[data-test=mcp-undo]");
    await app.waitForText(".toast span", "everything stays.");
    await app.waitForElement("[data-server=everything]");
    expect(await app.find("[data-test=mcp-undo-bar]")).toBeNull();

    // Removed again and left alone: after its five seconds it is gone from the file too.
    await app.click("[data-server=everything] [data-test=mcp-remove]");
    await app.waitForElement("[data-test=mcp-undo-bar]");
    await app.waitFor("the undo to run out", async () => (await app.find("[data-test=mcp-undo-bar]")) === null, 15_000);
    await app.waitFor(
      "the definition to leave ~/.claude.json",
      () => !("everything" in ((JSON.parse(readFileSync(join(app.home, ".claude.json"), "utf8")) as { mcpServers?: object }).mcpServers ?? {})),
      15_000,
    );
    const doc = await app.invokeInPage<{ servers: { name: string }[] }>("plugins_read", {});
    expect(doc.servers.map((s) => s.name)).not.toContain("everything");

    // Skills: for one project it waits for the project; for Codex and the person it is copied into Codex's folder.
    await fill(app, "[data-test=skill-agent]", "codex");
    await fill(app, "[data-test=skill-scope]", "project");
    await fill(app, "input[aria-label='Skill folder']", join(app.home, "skills-src/pdf"));
    await app.click("[data-test=skill-add]");
    await app.waitForText("[data-test=skill-say]", "Choose the project to add the skill to.");
    await fill(app, "[data-test=skill-scope]", "user");
    await app.click("[data-test=skill-add]");
    await app.waitForText("[data-test=skill-say]", "pdf is added to Codex: ~/.codex/skills/pdf.", 60_000);
    expect(readFileSync(join(app.home, ".codex/skills/pdf/SKILL.md"), "utf8")).toContain("Reads PDF files.");
  }));
