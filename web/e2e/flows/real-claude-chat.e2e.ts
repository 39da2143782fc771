// The real Claude Code (tests/peers) as a headless chat, against the
// project's stand-in model service: the answer, a tool step in "Auto" (it
// runs without a card), "Ask before edits" with a card (nothing runs before
// Allow; Deny refuses and the model hears so), a message queued while a long
// tool runs, Cancel in the middle of it (the tool's process ends, the turn
// ends as cancelled, the queued message waits and goes first next), a
// refusal of the model service (said in the chat; the session lives on), and
// Stop (the whole process tree is gone). What the page shows is checked against the disk,
// the processes and what the stand-in received.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, withApp } from "../harness/app";
import { newSession, shownChatId } from "../harness/page";
import { alive, claudeHome, descendants, runProcesses, realPrograms, type StandinRequest, withStandin } from "../harness/real-agents";

async function send(app: App, text: string): Promise<void> {
  await app.click("[data-testid=chat-input]");
  await app.type("[data-testid=chat-input]", text);
  await app.type("[data-testid=chat-input]", Key.Enter);
}

async function chooseMode(app: App, id: string): Promise<void> {
  await app.execute(
    `const s = document.querySelector('[data-testid=chat-mode]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`,
    [id],
  );
}

// The text of the person's last message in a request of the agent's loop.
function lastUserText(r: StandinRequest): string {
  const messages = (r.body as { messages: Array<{ role: string; content: unknown }> }).messages;
  const last = [...messages].reverse().find((m) => m.role === "user");
  const content = last?.content;
  if (typeof content === "string") return content;
  return (content as Array<{ type: string; text?: string }>).filter((b) => b.type === "text").map((b) => b.text).join("\n");
}

// The tool results the last message of a request carries.
function toolResults(r: StandinRequest): Array<{ tool_use_id: string; is_error?: boolean; content: unknown }> {
  const messages = (r.body as { messages: Array<{ role: string; content: unknown }> }).messages;
  const content = messages[messages.length - 1]?.content;
  return Array.isArray(content) ? content.filter((b: { type: string }) => b.type === "tool_result") : [];
}

test("the real Claude Code as a headless chat: answer, tools, modes, the queue, cancel, stop", async () => {
  const programs = realPrograms(paths().source);
  await withStandin("real-claude-chat", (standin) =>
    withApp(
      { name: "real-claude-chat", programs: { claude: programs.claude }, home: claudeHome(standin), env: { SHELL: "/bin/bash" } },
      async (app) => {
        const work = app.home;
        // Claude Code refuses a plain long "sleep"; a program that waits is a long tool to it.
        const sleeper = "python3 -c 'import time; time.sleep(297)' && echo late > late.txt";
        standin.script({
          anthropic: [
            { text: "Hello from the **stand-in**." },
            { tool: { name: "Bash", input: { command: "echo auto > auto.txt", description: "Write auto.txt" } } },
            { text: "Wrote auto.txt." },
            { tool: { name: "Bash", input: { command: "echo allowed > allowed.txt", description: "Write allowed.txt" } } },
            { text: "Wrote allowed.txt." },
            { tool: { name: "Bash", input: { command: "echo denied > denied.txt", description: "Write denied.txt" } } },
            { text: "I did not write it." },
            { tool: { name: "Bash", input: { command: sleeper, description: "Wait a long time" } } },
            // What follows the cancelled turn: the queued message, then the new one.
            { text: "Doing the next one." },
            { text: "Going on." },
            // A refusal of the model service, to every retry of Claude Code's.
            { error: { status: 400, type: "invalid_request_error", message: "The stand-in refused this request." }, sticky: true },
          ],
        });
        await newSession(app, { agent: "Claude Code", folder: work, shownAs: "chat" });
        const id = await shownChatId(app);

        // The answer, drawn as markdown; the stand-in got the person's words.
        await send(app, "Say hello");
        await app.waitForText("[data-testid=chat-answer] strong", "stand-in", 60_000);
        await app.waitForText("[data-testid=chat-state]", "idle");
        expect(lastUserText(standin.main("anthropic")[0]!)).toContain("Say hello");
        // The key and address came from the seeded settings, not an account.
        expect(standin.main("anthropic")[0]!.headers["x-api-key"]).toBe("sk-standin-0123456789abcdefghij");

        // The app's settings start the session in "Auto": the tool runs without a card.
        await app.waitFor("the mode Auto", async () => (await app.execute<string>("return document.querySelector('[data-testid=chat-mode]')?.selectedOptions[0]?.textContent ?? ''")) === "Auto");
        await send(app, "Write auto.txt");
        await app.waitForText("[data-testid=chat-answer]", "Wrote auto.txt.", 60_000);
        expect(readFileSync(join(work, "auto.txt"), "utf8")).toBe("auto\n");
        await app.waitForText("[data-testid=chat-step][data-state=ok] .step-summary", "echo auto");
        expect(await app.find("[data-testid=permission-card]")).toBeNull();

        // "Ask before edits": a card, and nothing runs before Allow.
        await chooseMode(app, "default");
        await app.waitFor("the mode to change", async () => (await app.execute<string>("return document.querySelector('[data-testid=chat-mode]').value")) === "default");
        await send(app, "Write allowed.txt");
        await app.waitForText("[data-testid=permission-card]", "allowed.txt", 60_000);
        await app.waitForText("[data-testid=chat-state]", "needs you");
        expect(existsSync(join(work, "allowed.txt"))).toBe(false);
        await app.click("[data-testid=permission-card] .card-actions button.primary");
        await app.waitForText("[data-testid=chat-answer]", "Wrote allowed.txt.", 60_000);
        expect(readFileSync(join(work, "allowed.txt"), "utf8")).toBe("allowed\n");

        // Deny: the command never runs, and the model is told it was refused.
        await send(app, "Write denied.txt");
        await app.waitForText("[data-testid=permission-card]", "denied.txt", 60_000);
        const labels = await app.texts("[data-testid=permission-card] .card-actions button");
        expect(labels).toContain("Deny");
        await app.click((await app.findAll("[data-testid=permission-card] .card-actions button"))[labels.indexOf("Deny")]!);
        await app.waitForText("[data-testid=chat-answer]", "I did not write it.", 60_000);
        await app.waitForElement("[data-testid=chat-step][data-state=failed]");
        expect(existsSync(join(work, "denied.txt"))).toBe(false);
        const afterDeny = standin.main("anthropic").at(-1)!;
        expect(toolResults(afterDeny)).toEqual([expect.objectContaining({ is_error: true })]);

        // A long tool, allowed: a message written meanwhile waits. (Switched
        // to "Auto" during the session, this Claude Code refuses such a
        // command: its auto mode's safety check does not run here.)
        await send(app, "Wait a long time");
        await app.waitForText("[data-testid=permission-card]", "time.sleep(297)", 60_000);
        await app.click("[data-testid=permission-card] .card-actions button.primary");
        await app.waitForText("[data-testid=chat-step][data-state=running] .step-summary", "time.sleep(297)", 60_000);
        const claudePids = runProcesses(app.root, programs.claude);
        expect(claudePids).toHaveLength(1);
        const sleepPid = await app.waitFor("the tool's sleep", () =>
          descendants(claudePids[0]!).find((pid) => {
            try {
              const argv = readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0");
              return argv.includes("import time; time.sleep(297)");
            } catch {
              return false;
            }
          }),
        );
        await send(app, "next one");
        await app.waitForText("[data-testid=chat-queue] li[data-state=queued]", "next one");

        // Cancel: the tool's process ends, the turn ends, the queued message stays.
        await app.click("[data-testid=chat-cancel]");
        await app.waitForText("[data-testid=chat-state]", "idle", 60_000);
        await app.waitFor("the tool's process to end", () => !alive(sleepPid), 30_000);
        await app.waitForText("[data-testid=chat-queue] li", "next one");
        expect(alive(claudePids[0]!)).toBe(true);
        // A cancel, not a failure: Claude Code's own diagnostic of it is not shown.
        await app.waitForText("[data-testid=chat]", "Turn cancelled");
        const shown = (await app.texts("[data-testid=chat]")).join("\n");
        expect(shown).not.toContain("ede_diagnostic");
        expect(shown).not.toContain("The turn failed");

        // Writing again sends the waiting message first, then this one.
        await send(app, "go on");
        await app.waitForText("[data-testid=chat-answer]", "Going on.", 60_000);
        const said = standin.main("anthropic").map(lastUserText);
        expect(said.findIndex((t) => t.includes("next one"))).toBeLessThan(said.findIndex((t) => t.includes("go on")));
        expect(said.findIndex((t) => t.includes("next one"))).toBeGreaterThan(0);
        expect(existsSync(join(work, "late.txt"))).toBe(false);

        // The model service refuses: the chat says so, and the session lives on.
        await send(app, "Fail now");
        await app.waitForText("[data-testid=chat]", "The stand-in refused this request.", 60_000);
        await app.waitForText("[data-testid=chat-state]", "idle");
        expect(alive(claudePids[0]!)).toBe(true);

        // Stop: Claude Code and everything under it end.
        const tree = [claudePids[0]!, ...descendants(claudePids[0]!)];
        await app.click("[data-testid=chat-stop]");
        await app.click(".modal[role=dialog] .modal-actions button.danger, .modal[role=dialog] .modal-actions button.primary");
        await app.waitForElement("[data-testid=chat-ended]", 30_000);
        await app.waitFor("the process tree to end", () => tree.every((pid) => !alive(pid)), 30_000);
        expect(runProcesses(app.root, programs.claude)).toEqual([]);
        expect(standin.requests().filter((r) => r.unscripted)).toEqual([]);
        expect(await app.find(`[data-testid="session-row-${id}"]`)).not.toBeNull();
      },
    ),
  );
});
