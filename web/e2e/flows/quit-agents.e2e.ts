// Quitting while an agent works: a headless Claude Code chat runs a long
// tool, which (as the real program does) keeps the agent working after its
// input closes and would write a file a minute later. The palette's restart
// of that session asks first and, told to keep working, leaves the turn
// alone; the page's quit asks, and once told to stop the agent the app exits
// with no agent or tool process of the run left and the tool's file never written.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { Key, withApp } from "../harness/app";
import { processesMarked } from "../harness/processes";
import { newSession, palette, shownChatId } from "../harness/page";

test("the page's quit asks while an agent works, and the quit leaves no agent or tool behind", () =>
  withApp({ name: "quit-agents", fakes: ["claude"], env: { SHELL: "/bin/bash" }, report: true }, async (app) => {
    const late = join(app.home, "late.txt");
    const toolPid = join(app.root, "tool.pid");
    writeFileSync(
      join(app.root, "claude-scenario.json"),
      JSON.stringify({
        stream: {
          steps: [
            { expect: { type: "user", "message.content": "Run the long job" }, timeout: 90 },
            { tool_child: { write: late, after: 60, pid_file: toolPid } },
            {
              out: {
                type: "assistant",
                session_id: "$session",
                message: { content: [{ type: "tool_use", id: "toolu_1", name: "Bash", input: { command: "sleep 60; echo late > late.txt" } }] },
              },
            },
            { tool_wait: true },
            { out: { type: "user", session_id: "$session", message: { content: [{ type: "tool_result", tool_use_id: "toolu_1", content: "done" }] } } },
            { out: { type: "result", subtype: "success", is_error: false, stop_reason: "end_turn" } },
          ],
        },
      }),
    );
    await newSession(app, { agent: "Claude Code", folder: app.home, shownAs: "chat" });
    await shownChatId(app);
    await app.click("[data-testid=chat-input]");
    await app.type("[data-testid=chat-input]", "Run the long job");
    await app.type("[data-testid=chat-input]", Key.Enter);
    await app.waitFor("the tool to start", () => existsSync(toolPid));
    await app.waitForText("[data-testid=chat-state]", "working");
    const tool = Number(readFileSync(toolPid, "utf8"));
    // The agent and its tool, as the system lists them (the fake by its path, the tool by its file).
    const agentsOfRun = () => processesMarked(app.root).filter((p) => p.command.includes(join(app.root, "bin", "claude")) || p.command.includes(late));
    expect(agentsOfRun().map((p) => p.pid)).toContain(tool);
    expect(agentsOfRun().length).toBeGreaterThanOrEqual(2);

    // Restarting the busy session asks first; keeping it working leaves the turn alone.
    await palette(app, "Restart this session");
    await app.waitForText(".modal[role=dialog] h2", "Restart this session?");
    await app.click(".modal[role=dialog] .modal-actions button:not(.danger)");
    await app.waitFor("the dialog to close", async () => (await app.find(".modal[role=dialog]")) === null);
    expect(await app.texts("[data-testid=chat-state]")).toEqual(["working"]);
    expect(agentsOfRun().map((p) => p.pid)).toContain(tool);

    // The page's quit asks, naming how many agents it stops.
    await palette(app, "Quit Corvex Code");
    await app.waitForText(".modal[role=dialog] h2", "1 agent is working. Quit and stop it?");
    await app.click(".modal[role=dialog] .modal-actions button.danger");
    await app.waitForQuit();

    // Nothing of the agent is left, and its tool ended before its write.
    expect(agentsOfRun().map((p) => `${p.pid} ${p.command}`)).toEqual([]);
    expect(existsSync(late)).toBe(false);
  }));
