// Quitting while agents work: a headless Claude Code chat and an ACP agent
// (the shared fake, run as "gemini") each run a long tool, which (as the
// real programs do) keeps the agent working after its input closes and
// would write a file a minute later; the ACP agent's tool is started
// detached, in a session of its own. The palette's restart of a busy
// session asks first and, told to keep working, leaves the turn alone; the
// page's quit asks, and once told to stop the agents the app exits with no
// agent or tool process of the run left and neither tool's file written.
// A display that goes (its X server ends) quits the app in order as well.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, test } from "vitest";
import { type App, Key, paths, withApp } from "../harness/app";
import { processesMarked } from "../harness/processes";
import { newSession, palette, shownChatId } from "../harness/page";

const inChat = (id: string, css: string) => `[data-testid=chat][data-session="${id}"] ${css}`;

async function send(app: App, id: string, text: string): Promise<void> {
  await app.click(inChat(id, "[data-testid=chat-input]"));
  await app.type(inChat(id, "[data-testid=chat-input]"), text);
  await app.type(inChat(id, "[data-testid=chat-input]"), Key.Enter);
}

// The ACP fake's scenario, in a folder of the flow's own (named before the app starts).
const own = mkdtempSync(join(tmpdir(), "corvex-e2e-quit-"));
const acpScenario = join(own, "scenario.json");
afterAll(() => rmSync(own, { recursive: true, force: true }));

test("the page's quit asks while agents work, and the quit leaves no agent or tool behind", () =>
  withApp(
    {
      name: "quit-agents",
      fakes: ["claude"],
      programs: { gemini: join(paths().source, "tests", "fakes", "acp-agent") },
      env: { SHELL: "/bin/bash", FAKE_ACP_SCENARIO: acpScenario },
      report: true,
    },
    async (app) => {
    const late = join(app.home, "late.txt");
    const toolPid = join(app.root, "tool.pid");
    const acpLate = join(app.home, "acp-late.txt");
    const acpToolPid = join(app.root, "acp-tool.pid");
    const update = (u: object) => ({ send: { jsonrpc: "2.0", method: "session/update", params: { sessionId: "sess-1", update: u } } });
    writeFileSync(
      acpScenario,
      JSON.stringify({
        on: {
          "session/prompt": [
            { tool_child: { write: acpLate, after: 60, pid_file: acpToolPid, own_session: true } },
            update({ sessionUpdate: "tool_call", toolCallId: "call-1", title: "sleep 60", kind: "execute", status: "in_progress" }),
            { tool_wait: true },
            { reply: { stopReason: "end_turn" } },
          ],
        },
      }),
    );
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
    const chat = await shownChatId(app);
    await send(app, chat, "Run the long job");
    await app.waitFor("the chat's tool to start", () => existsSync(toolPid));
    await app.waitForText(inChat(chat, "[data-testid=chat-state]"), "working");
    const tool = Number(readFileSync(toolPid, "utf8"));

    // The page's quit asks for the one agent at work; kept working, nothing changes.
    await palette(app, "Quit Corvex Code");
    await app.waitForText(".modal[role=dialog] h2", "1 agent is working. Quit and stop it?");
    await app.click(".modal[role=dialog] .modal-actions button:not(.danger)");
    await app.waitFor("the dialog to close", async () => (await app.find(".modal[role=dialog]")) === null);

    await newSession(app, { agent: /gemini/i, folder: app.home });
    const other = await app.waitFor(
      "the agent's chat",
      async () => (await app.execute<string[]>("return [...document.querySelectorAll('[data-testid=chat]')].map((c) => c.dataset.session)")).find((id) => id !== chat),
      60_000,
    );
    await send(app, other, "Run the other job");
    await app.waitFor("the agent's tool to start", () => existsSync(acpToolPid));
    await app.waitForText(inChat(other, "[data-testid=chat-state]"), "working");
    const acpTool = Number(readFileSync(acpToolPid, "utf8"));

    // The agents and their tools, as the system lists them (the fakes by their paths, the tools by their files).
    const marks = [join(app.root, "bin", "claude"), join(app.root, "bin", "gemini"), late, acpLate];
    const agentsOfRun = () => processesMarked(app.root).filter((p) => marks.some((m) => p.command.includes(m)));
    expect(agentsOfRun().map((p) => p.pid)).toEqual(expect.arrayContaining([tool, acpTool]));
    expect(agentsOfRun().length).toBeGreaterThanOrEqual(4);

    // Restarting the busy session asks first; keeping it working leaves the turn alone.
    await palette(app, "Restart this session");
    await app.waitForText(".modal[role=dialog] h2", "Restart this session?");
    await app.click(".modal[role=dialog] .modal-actions button:not(.danger)");
    await app.waitFor("the dialog to close", async () => (await app.find(".modal[role=dialog]")) === null);
    expect(await app.texts(inChat(other, "[data-testid=chat-state]"))).toEqual(["working"]);
    expect(agentsOfRun().map((p) => p.pid)).toEqual(expect.arrayContaining([tool, acpTool]));

    // The page's quit asks, naming how many agents it stops.
    await palette(app, "Quit Corvex Code");
    await app.waitForText(".modal[role=dialog] h2", "2 agents are working. Quit and stop them?");
    await app.screenshot("question");
    await app.clickToQuit(".modal[role=dialog] .modal-actions button.danger");

    // Nothing of the agents is left, and their tools ended before their writes.
    expect(agentsOfRun().map((p) => `${p.pid} ${p.command}`)).toEqual([]);
    expect(existsSync(late)).toBe(false);
    expect(existsSync(acpLate)).toBe(false);
    },
  ));

test("a lost display quits the app in order, and no agent or tool is left behind", () =>
  withApp({ name: "quit-agents-display", fakes: ["claude"], env: { SHELL: "/bin/bash" }, report: true }, async (app) => {
    const late = join(app.home, "late.txt");
    const toolPid = join(app.root, "tool.pid");
    writeFileSync(
      join(app.root, "claude-scenario.json"),
      JSON.stringify({
        stream: {
          steps: [
            { expect: { type: "user", "message.content": "Run the long job" }, timeout: 90 },
            { tool_child: { write: late, after: 60, pid_file: toolPid, own_session: true } },
            {
              out: {
                type: "assistant",
                session_id: "$session",
                message: { content: [{ type: "tool_use", id: "toolu_1", name: "Bash", input: { command: "sleep 60; echo late > late.txt" } }] },
              },
            },
            { tool_wait: true },
            { out: { type: "result", subtype: "success", is_error: false, stop_reason: "end_turn" } },
          ],
        },
      }),
    );
    await newSession(app, { agent: "Claude Code", folder: app.home, shownAs: "chat" });
    const chat = await shownChatId(app);
    await send(app, chat, "Run the long job");
    await app.waitFor("the chat's tool to start", () => existsSync(toolPid));
    await app.waitForText(inChat(chat, "[data-testid=chat-state]"), "working");
    const tool = Number(readFileSync(toolPid, "utf8"));
    const claude = join(app.root, "bin", "claude");
    const ofRun = () => processesMarked(app.root).filter((p) => p.command.includes(claude) || p.pid === tool);
    expect(ofRun().map((p) => p.pid)).toContain(tool);

    // The app's record (checked by the harness's stop) shows its orderly exit.
    await app.loseDisplay();
    expect(ofRun().map((p) => `${p.pid} ${p.command}`)).toEqual([]);
    expect(existsSync(late)).toBe(false);
  }));
