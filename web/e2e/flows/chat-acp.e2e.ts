// An ACP agent as a chat, against the shared fake agent (run as "gemini")
// and the fake companion that carries out its file writes: the person
// starts it from the sidebar, writes, sees the streamed answer and the
// agent's steps, allows the write (the file changes on disk), denies a
// second step, sees a withdrawn ask close its card, answers a question,
// holds a message while the turn runs (the driver refuses prompts during a
// turn; the chat sends it after), cancels a turn, and continues the session
// in the agent's own terminal.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, withApp } from "../harness/app";
import { newSession, shownChatId } from "../harness/page";

// A screenshot shows the last painted frame: on a loaded machine that can
// lag the page, so each waits for two frames to be painted first.
const painted = (app: App) => app.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)))");

const update = (u: object) => ({ send: { jsonrpc: "2.0", method: "session/update", params: { sessionId: "sess-1", update: u } } });
const chunk = (text: string) => update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text } });
const OPTIONS = [
  { optionId: "allow-1", name: "Allow", kind: "allow_once" },
  { optionId: "always-1", name: "Always allow", kind: "allow_always" },
  { optionId: "reject-1", name: "Reject", kind: "reject_once" },
];
const permission = (id: number, call: string, title: string) => ({
  send: {
    jsonrpc: "2.0",
    id,
    method: "session/request_permission",
    params: { sessionId: "sess-1", toolCall: { toolCallId: call, title, kind: "edit" }, options: OPTIONS },
  },
});

function scenario(notes: string, withdraw: string) {
  return {
    on: {
      "session/new": [
        {
          reply: {
            sessionId: "sess-1",
            modes: { currentModeId: "ask", availableModes: [{ id: "ask", name: "Ask" }, { id: "code", name: "Code" }] },
          },
        },
      ],
      "session/prompt": {
        calls: [
          [
            chunk("Writing "),
            chunk("the **notes**."),
            update({ sessionUpdate: "plan", entries: [{ content: "Write the notes", status: "in_progress" }, { content: "Clean up", status: "pending" }] }),
            update({ sessionUpdate: "tool_call", toolCallId: "call-1", title: "Write notes.md", kind: "edit", status: "pending", rawInput: { path: notes } }),
            permission(7, "call-1", "Write notes.md"),
            { await_reply: 7 },
            { send: { jsonrpc: "2.0", id: 8, method: "fs/write_text_file", params: { sessionId: "sess-1", path: notes, content: "ONE\nTWO\n" } } },
            { await_reply: 8 },
            update({ sessionUpdate: "tool_call_update", toolCallId: "call-1", status: "completed", content: [{ type: "diff", path: notes, oldText: null, newText: "ONE\nTWO\n" }] }),
            update({ sessionUpdate: "tool_call", toolCallId: "call-2", title: "Delete the build folder", kind: "delete", status: "pending", rawInput: { path: "build" } }),
            permission(9, "call-2", "Delete the build folder"),
            { await_reply: 9 },
            update({ sessionUpdate: "tool_call_update", toolCallId: "call-2", status: "failed" }),
            // An ask the agent takes back before anyone answers it, once the person has seen it.
            permission(10, "call-3", "Format everything"),
            { await_file: withdraw },
            { send: { jsonrpc: "2.0", method: "$/cancel_request", params: { requestId: 10 } } },
            { await_reply: 10 },
            {
              send: {
                jsonrpc: "2.0",
                id: 11,
                method: "elicitation/create",
                params: { message: "Which name?", requestedSchema: { type: "object", properties: { name: { type: "string", enum: ["alpha", "beta"] } } } },
              },
            },
            { await_reply: 11 },
            update({ sessionUpdate: "plan", entries: [{ content: "Write the notes", status: "completed" }, { content: "Clean up", status: "completed" }] }),
            chunk(" Done."),
            { reply: { stopReason: "end_turn", usage: { inputTokens: 1200, outputTokens: 34, totalTokens: 1234 } } },
          ],
          // The long turn: it runs until the person cancels it.
          [chunk("Working on it"), { wait: "cancel" }, { reply: { stopReason: "cancelled" } }],
          [chunk("Held message received."), { reply: { stopReason: "end_turn" } }],
        ],
      },
    },
  };
}

async function startChat(app: App, folder: string): Promise<string> {
  await newSession(app, { agent: /gemini/i, folder: folder });
  return shownChatId(app, 60_000);
}

async function send(app: App, text: string): Promise<void> {
  await app.click("[data-testid=chat-input]");
  await app.type("[data-testid=chat-input]", text);
  await app.type("[data-testid=chat-input]", Key.Enter);
}

// The fake agent's scenario and log, in a folder of the flow's own.
const own = mkdtempSync(join(tmpdir(), "corvex-e2e-acp-"));
const scenarioFile = join(own, "scenario.json");

test("an ACP agent as a chat: streamed answer, steps, a file written, deny, a withdrawn ask, a question, a held message, cancel, its own terminal", () =>
  withApp(
    {
      name: "chat-acp",
      fakes: ["cor-vex"],
      programs: { gemini: join(paths().source, "tests", "fakes", "acp-agent") },
      env: { SHELL: "/bin/bash", FAKE_ACP_SCENARIO: scenarioFile, FAKE_ACP_LOG: join(own, "log.jsonl") },
      report: true,
    },
    async (app) => {
    const notes = join(app.home, "notes.md");
    // Read by the agent when it starts, after the app is up.
    const withdraw = join(own, "withdraw");
    writeFileSync(scenarioFile, JSON.stringify(scenario(notes, withdraw)));
    const id = await startChat(app, app.home);

    // The agent's modes come with its session.
    await app.waitFor("the modes", async () => (await app.texts("[data-testid=chat-mode] option")).join(",") === "Ask,Code");

    await send(app, "Write the notes");
    await app.waitForText("[data-testid=chat-answer]", "Writing the notes.");
    await app.waitForText("[data-testid=chat-answer] strong", "notes");
    await app.waitForText("[data-testid=chat-plan] li[data-status=in_progress]", "Write the notes");

    // Allow the write: the companion writes the file, the step completes.
    await app.waitForText("[data-testid=permission-card]", "Write notes.md");
    await painted(app);
    await app.screenshot("permission");
    await app.click("[data-testid=permission-card] .card-head");
    await app.keys(Key.Enter);
    await app.waitForText("[data-testid=chat-step][data-state=ok]", "Write notes.md");
    await app.waitFor("the file to be written", () => existsSync(notes) && readFileSync(notes, "utf8") === "ONE\nTWO\n");

    // Deny the next step.
    await app.waitForText("[data-testid=permission-card]", "Delete the build folder");
    await app.click("[data-testid=permission-card] .card-head");
    await app.keys(Key.Escape);
    await app.waitForText("[data-testid=permission-done]", "Deny");
    await app.waitForText("[data-testid=chat-step][data-state=failed]", "Delete the build folder");

    // The agent asks and takes it back: the card closes by itself.
    await app.waitForText("[data-testid=permission-card]", "Format everything");
    await app.waitForText("[data-testid=needs-button] .count", "1");
    writeFileSync(withdraw, "");
    await app.waitForText("[data-testid=permission-done][data-state=withdrawn]", "no longer waits", 60_000);
    expect(await app.find("[data-testid=permission-card]")).toBeNull();

    // A question with options; one click answers it.
    await app.waitForText("[data-testid=question-card]", "Which name?");
    await painted(app);
    await app.screenshot("question");
    const options = await app.findAll("[data-testid=question-card] .question-options button");
    await app.click(options[1]!);
    await app.waitForText("[data-testid=question-done]", "beta");
    await app.waitForText("[data-testid=chat-answer]", "Done.");
    await app.waitForText("[data-testid=chat-turn-end]", "1,200 in · 34 out");
    await app.waitForText("[data-testid=chat-state]", "idle");
    await app.waitForText("[data-testid=needs-button] .count", "0");
    await app.waitForText("[data-testid=chat-plan] li[data-status=completed]", "Clean up");

    // A long turn; a message written meanwhile is held by the chat.
    await send(app, "Long job");
    await app.waitForText("[data-testid=chat-answer]", "Working on it");
    await send(app, "after that");
    await app.waitForText("[data-testid=chat-queue] li[data-state=held]", "after that");
    await painted(app);
    await app.screenshot("held");
    await app.click("[data-testid=chat-cancel]");
    await app.waitForText("[data-testid=chat-turn-end]", "Turn cancelled", 60_000);
    // The turn over, the held message goes by itself.
    await app.waitForText("[data-testid=chat-answer]", "Held message received.");
    expect(await app.texts("[data-testid=chat-user]")).toEqual(["Write the notes", "Long job", "after that"]);
    await painted(app);
    await app.screenshot("done");

    // The agent names its own terminal line for this session: a terminal in
    // the same folder starts with it typed in.
    await app.waitForElement("[data-testid=chat-tui]");
    expect(await app.execute("return document.querySelector('[data-testid=chat-tui]').title")).toBe("gemini --resume sess-1");
    await app.click("[data-testid=chat-tui]");
    await app.waitForText(".tabbar .tab-title", /· terminal$/);
    await app.waitForText("[data-testid^=terminal-] .xterm-rows > div", "gemini --resume sess-1", 60_000);

    const called = (name: string) => app.report().filter((l) => l.kind === "call" && l.name === name).length;
    expect(called("agent_respond")).toBe(3);
    expect(called("review_mark")).toBe(6);
    expect(called("review_touch")).toBeGreaterThanOrEqual(1);
    expect(await app.find(`[data-testid="session-row-${id}"]`)).not.toBeNull();
    },
  ).finally(() => rmSync(own, { recursive: true, force: true })));
