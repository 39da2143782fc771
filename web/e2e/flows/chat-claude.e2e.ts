// Headless Claude Code as a chat, against the shared fake `claude` in stream
// mode: the person starts the session from the sidebar, writes, sees the
// answer and its tool steps, allows one permission (Enter) and denies
// another (Esc), answers a question, queues a message while a turn runs,
// cancels that turn (the queued message stays, as the driver keeps it), and
// the waiting message goes first when the person writes again. Each turn is
// marked for the turn review. A link shows where it goes under the pointer,
// and one to a file outside the session's folder opens only once the person
// says so. A diagram in a reply is drawn.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";
import { newSession, shownChatId } from "../harness/page";

// A screenshot shows the last painted frame: on a loaded machine that can
// lag the page, so each waits for two frames to be painted first.
const painted = (app: App) => app.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)))");

const ask = (rid: string, tool: string, input: object, id: string) => ({
  out: {
    type: "control_request",
    request_id: rid,
    request: { subtype: "can_use_tool", tool_name: tool, input, tool_use_id: id, permission_suggestions: [{ type: "addRules" }] },
  },
});
const said = (text: string) => ({ out: { type: "assistant", session_id: "$session", message: { content: [{ type: "text", text }] } } });
const uses = (id: string, name: string, input: object) => ({
  out: { type: "assistant", session_id: "$session", message: { content: [{ type: "tool_use", id, name, input }] } },
});
const result = (id: string, content: string, isError = false) => ({
  out: { type: "user", session_id: "$session", message: { content: [{ type: "tool_result", tool_use_id: id, content, is_error: isError }] } },
});
const done = { out: { type: "result", subtype: "success", is_error: false, stop_reason: "end_turn" } };
const answered = (rid: string, behavior: string, more: Record<string, unknown> = {}) => ({
  expect: { type: "control_response", "response.request_id": rid, "response.response.behavior": behavior, ...more },
  timeout: 90,
});
const prompt = (text: string) => ({ expect: { type: "user", "message.content": text }, timeout: 90 });

const scenario = {
  stream: {
    auto: { interrupt: "pass" },
    steps: [
      prompt("Fix the tests"),
      // The mode Claude Code holds: the person chose "Ask before edits" over the app's "auto".
      { out: { type: "system", subtype: "init", permissionMode: "$mode", session_id: "$session" } },
      said('Looking at **the tests** first. See [the guide](https://example.invalid/guide) and [the build notes](../report.pdf). <img src="x" onerror="window.__shown=1"><script>window.__shown=2</script>'),
      uses("toolu_1", "Bash", { command: "make test" }),
      ask("p1", "Bash", { command: "make test" }, "toolu_1"),
      answered("p1", "allow"),
      result("toolu_1", "all 12 tests passed"),
      uses("toolu_2", "Write", { file_path: "notes.txt", content: "x" }),
      ask("p2", "Write", { file_path: "notes.txt", content: "x" }, "toolu_2"),
      answered("p2", "deny"),
      result("toolu_2", "The person denied this.", true),
      {
        out: {
          type: "control_request",
          request_id: "q1",
          request: {
            subtype: "can_use_tool",
            tool_name: "AskUserQuestion",
            input: { questions: [{ question: "Which name?", header: "Name", options: [{ label: "alpha" }, { label: "beta" }], multiSelect: false }] },
          },
        },
      },
      answered("q1", "allow", { "response.response.updatedInput.answers.Which name?": "beta" }),
      said("Named it beta.\n\n```mermaid\ngraph TD\n  A[alpha] --> B[beta]\n```\n"),
      done,
      prompt("Long job"),
      uses("toolu_3", "Bash", { command: "sleep 100" }),
      // What Claude Code 2.1.328 says when a turn is interrupted in a tool.
      { expect: { type: "control_request", "request.subtype": "interrupt" }, timeout: 90 },
      { answer: { still_queued: [] } },
      result("toolu_3", "The user doesn't want to proceed with this tool use. The tool use was rejected.", true),
      { out: { type: "user", session_id: "$session", message: { role: "user", content: [{ type: "text", text: "[Request interrupted by user for tool use]" }] } } },
      { out: { type: "result", subtype: "error_during_execution", is_error: true, stop_reason: "tool_use" } },
      prompt("next one"),
      said("Doing the next one."),
      done,
      // With a file it mentions, the message is a list of blocks.
      { expect: { type: "user" }, timeout: 90 },
      said("Going on."),
      done,
    ],
  },
};

async function startChat(app: App): Promise<string> {
  await newSession(app, { agent: "Claude Code", folder: app.home, shownAs: "chat" });
  return shownChatId(app);
}

async function send(app: App, text: string): Promise<void> {
  await app.click("[data-testid=chat-input]");
  await app.type("[data-testid=chat-input]", text);
  await app.type("[data-testid=chat-input]", Key.Enter);
}

test("a headless Claude Code session as a chat: answer, tools, permissions, a question, the queue, cancel", () =>
  withApp({ name: "chat-claude", fakes: ["claude", "xdg-open"], env: { SHELL: "/bin/bash" }, report: true }, async (app) => {
    writeFileSync(join(app.root, "claude-scenario.json"), JSON.stringify(scenario));
    // Beside the session's folder (the home folder), not in it.
    const outside = join(app.root, "report.pdf");
    writeFileSync(outside, "%PDF-1.4\n");
    writeFileSync(join(app.home, "notes.txt"), "the notes\n");
    const id = await startChat(app);

    // The app's settings start Claude Code in "Auto", where it would not ask
    // before these tools: the person asks to be asked.
    await app.waitForElement("[data-testid=chat-mode]");
    await app.execute(
      `const s = document.querySelector('[data-testid=chat-mode]'); s.value = 'default'; s.dispatchEvent(new Event('change', { bubbles: true }));`,
    );
    await app.waitFor("the mode Ask before edits", async () => (await app.execute<string>("return document.querySelector('[data-testid=chat-mode]').value")) === "default");

    await send(app, "Fix the tests");
    await app.waitForText("[data-testid=chat-user]", "Fix the tests");
    // The answer as markdown, its link kept inside the page's rules.
    await app.waitForText("[data-testid=chat-answer] strong", "the tests");
    const link = await app.execute<{ href: string | null; target: string | null }>(
      "const a = document.querySelector('[data-testid=chat-answer] a'); return { href: a.getAttribute('href'), target: a.getAttribute('target') };",
    );
    expect(link).toEqual({ href: "https://example.invalid/guide", target: null });
    // What the agent wrote as HTML is sanitised: no handler, no script, nothing ran.
    const unsafe = await app.execute<unknown[]>(
      "return [document.querySelectorAll('[data-testid=chat-answer] [onerror], [data-testid=chat-answer] script').length, window.__shown ?? null]",
    );
    expect(unsafe).toEqual([0, null]);

    // Under the pointer a link shows where it really goes.
    const centre = (href: string) =>
      app.execute<[number, number]>(
        `const r = document.querySelector('[data-testid=chat-answer] a[href="' + arguments[0] + '"]').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];`,
        [href],
      );
    await app.pointAt(...(await centre("https://example.invalid/guide")));
    await app.waitForText("[data-testid=link-target]", "https://example.invalid/guide");
    await app.pointAt(...(await centre("../report.pdf")));
    await app.waitForText("[data-testid=link-target]", outside);
    await painted(app);
    await app.screenshot("link-target");
    // A file outside the session's folder: asked first; Cancel opens nothing.
    await app.click("[data-testid=chat-answer] a[href='../report.pdf']");
    await app.waitForText(".modal[role=dialog] h2", "Open a file outside the session's folder?");
    expect((await app.texts(".modal[role=dialog] p")).join(" ")).toContain(outside);
    await app.click(".modal[role=dialog] .modal-actions button:not(.primary)");
    await app.waitFor("the dialog to close", async () => (await app.find(".modal[role=dialog]")) === null);
    expect(app.report().filter((l) => l.kind === "call" && l.name === "open_link")).toEqual([]);
    await app.click("[data-testid=chat-answer] a[href='../report.pdf']");
    await app.click(".modal[role=dialog] .modal-actions button.primary");
    await app.waitFor("the file handed to the desktop", async () => app.opened().length > 0);
    expect(app.opened()).toEqual([outside]);

    // The first permission: the card, its options, the needs-you item; Enter allows.
    await app.waitForText("[data-testid=permission-card]", "make test");
    expect(await app.texts("[data-testid=permission-card] .card-actions button")).toEqual(["Allow", "Deny", "Always allow"]);
    await app.waitForText("[data-testid=needs-button] .count", "1");
    await app.waitForText("[data-testid=chat-state]", "needs you");
    await painted(app);
    await app.screenshot("permission");
    await app.click("[data-testid=permission-card] .card-head");
    await app.keys(Key.Enter);
    await app.waitForText("[data-testid=permission-done]", "Allow");
    await app.waitForText("[data-testid=chat-step][data-state=ok] .step-summary", "make test");

    // The second: Esc denies; the step shows the refusal.
    await app.waitForText("[data-testid=permission-card]", "notes.txt");
    await app.click("[data-testid=permission-card] .card-head");
    await app.keys(Key.Escape);
    await app.waitForText("[data-testid=permission-done]", "Deny");
    await app.waitForElement("[data-testid=chat-step][data-state=failed]");

    // The question: its options; choosing one answers it.
    await app.waitForText("[data-testid=question-card]", "Which name?");
    await painted(app);
    await app.screenshot("question");
    const options = await app.findAll("[data-testid=question-card] .question-options button");
    expect(await app.texts("[data-testid=question-card] .question-options button")).toEqual(["alpha", "beta"]);
    await app.click(options[1]!);
    await app.waitForText("[data-testid=question-done]", "beta");
    await app.waitForText("[data-testid=chat-answer]", "Named it beta.");
    // The diagram in the reply is drawn, its labels kept as the drawing's text.
    await app.waitForElement("[data-testid=chat-answer] .diagram svg");
    expect(await app.texts("[data-testid=chat-answer] .diagram svg text")).toEqual(expect.arrayContaining(["alpha", "beta"]));
    expect(await app.find("[data-testid=chat-answer] code.language-mermaid")).toBeNull();
    await app.waitForText("[data-testid=chat-state]", "idle");
    await app.waitForText("[data-testid=needs-button] .count", "0");

    // A long turn: a message written meanwhile waits in the driver's queue.
    await send(app, "Long job");
    await app.waitForText("[data-testid=chat-step][data-state=running] .step-summary", "sleep 100");
    await send(app, "next one");
    await app.waitForText("[data-testid=chat-queue] li[data-state=queued]", "next one");
    await painted(app);
    await app.screenshot("queued");

    // Cancel: the sequence shows until the turn ends; the queued message stays.
    await app.click("[data-testid=chat-cancel]");
    await app.waitForText("[data-testid=chat-state]", "idle", 60_000);
    await app.waitForText("[data-testid=chat-queue] li", "next one");
    expect(await app.find("[data-testid=chat-pending]")).toBeNull();

    // Writing again sends the waiting message first, then this one.
    await send(app, "go on with @notes.txt");
    await app.waitForText("[data-testid=chat-answer]", "Doing the next one.");
    await app.waitForText("[data-testid=chat-answer]", "Going on.");
    await app.waitFor("the queue to empty", async () => (await app.find("[data-testid=chat-queue]")) === null);
    const users = await app.texts("[data-testid=chat-user]");
    expect(users).toEqual(["Fix the tests", "Long job", "next one", "go on with @notes.txt"]);
    // The file that went with the message shows right after it.
    const notes = join(app.home, "notes.txt");
    await app.waitForElement(`[data-testid=media-tile][data-media-path="${notes}"]`);
    const after = await app.execute(
      `const rows = Array.from(document.querySelectorAll('[data-testid=chat] .chat-row'));
       const at = rows.findIndex((r) => r.textContent.includes('go on with @notes.txt'));
       return at < 0 ? null : rows[at + 1]?.querySelector('[data-testid=media-tile]')?.getAttribute('data-media-path') ?? null;`,
    );
    expect(after).toBe(notes);
    expect((await app.texts(`[data-testid=media-tile][data-media-path="${notes}"] figcaption`))[0]).toContain("attached");
    // It sits on the message's side: both end at the same right edge.
    const edges = await app.execute(
      `const rows = Array.from(document.querySelectorAll('[data-testid=chat] .chat-row'));
       const at = rows.findIndex((r) => r.textContent.includes('go on with @notes.txt'));
       const text = rows[at].querySelector('[data-testid=chat-user]').getBoundingClientRect();
       const tile = rows[at + 1].querySelector('[data-testid=media-tile]').getBoundingClientRect();
       return [Math.round(text.right), Math.round(tile.right)];`,
    );
    expect(Math.abs((edges as number[])[0]! - (edges as number[])[1]!)).toBeLessThanOrEqual(2);

    // The mode: switching it goes through the driver and comes back as an event.
    await app.execute(
      `const s = document.querySelector('[data-testid=chat-mode]'); s.value = 'plan'; s.dispatchEvent(new Event('change', { bubbles: true }));`,
    );
    await app.waitForText(".chat-notice", "Mode: Plan only");
    await painted(app);
    await app.screenshot("done");

    // Every turn was marked at its start and its end (four turns), and
    // three answers went back; what they said, the fake checked on its way.
    const called = (name: string) => app.report().filter((l) => l.kind === "call" && l.name === name).length;
    expect(called("review_mark")).toBe(8);
    expect(called("agent_respond")).toBe(3);
    expect(called("agent_cancel")).toBe(1);
    const fed = readFileSync(join(app.root, "claude-log.jsonl"), "utf8")
      .split("\n")
      .filter((l) => l.includes('"in"'))
      .map((l) => JSON.parse(JSON.parse(l).in) as { type: string; message?: { content?: unknown } })
      .filter((m) => m.type === "user")
      .map((m) => m.message?.content);
    expect(fed.slice(0, 3)).toEqual(["Fix the tests", "Long job", "next one"]);
    // The mentioned file went with the last message.
    expect(fed[3]).toEqual([
      { type: "text", text: "go on with @notes.txt" },
      { type: "text", text: `Attached files:\n${join(app.home, "notes.txt")}` },
    ]);
    // The chat is the sidebar's session.
    expect(await app.find(`[data-testid="session-row-${id}"]`)).not.toBeNull();
  }));
