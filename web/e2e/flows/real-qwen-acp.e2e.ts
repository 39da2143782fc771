// The real Qwen Code (tests/peers) over ACP, started by the app's own line
// "qwen --acp" and pointed at the stand-in model service by the user
// settings in the run's HOME: the answer, a card before its shell command
// (nothing runs before Allow; Reject refuses and ends the turn), and
// Stop (every process of it ends). The catalogue says Qwen Code runs tools
// without asking; over ACP it asks the person before a shell command, and
// the card is what the person sees.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, withApp } from "../harness/app";
import { fillNewSession, shownChatId, startFromDialog } from "../harness/page";
import { alive, descendants, qwenHome, QWEN_MODEL, realPrograms, runProcesses, type StandinRequest, withStandin } from "../harness/real-agents";

async function send(app: App, text: string): Promise<void> {
  await app.click("[data-testid=chat-input]");
  await app.type("[data-testid=chat-input]", text);
  await app.type("[data-testid=chat-input]", Key.Enter);
}

type Message = { role: string; content: unknown; tool_call_id?: string };
const messagesOf = (r: StandinRequest) => (r.body as { messages: Message[] }).messages;
const textOf = (m: Message | undefined) =>
  typeof m?.content === "string" ? m.content : ((m?.content as Array<{ text?: string }> | undefined) ?? []).map((p) => p.text ?? "").join("\n");

async function clickAction(app: App, label: string): Promise<void> {
  const labels = await app.texts("[data-testid=permission-card] .card-actions button");
  const at = labels.indexOf(label);
  if (at < 0) throw new Error(`the card offers ${JSON.stringify(labels)}, not ${label}`);
  await app.click((await app.findAll("[data-testid=permission-card] .card-actions button"))[at]!);
}

test("the real Qwen Code over ACP: answer, a card with Allow and Reject, stop", () => {
  const programs = realPrograms(paths().source);
  return withStandin("real-qwen-acp", (standin) =>
    withApp(
      { name: "real-qwen-acp", programs: { qwen: programs.qwen }, home: qwenHome(standin), env: { SHELL: "/bin/bash" } },
      async (app) => {
        const work = app.home;
        standin.script({
          openai: [
            { text: "Hello from the **stand-in**." },
            { tool: { name: "run_shell_command", input: { command: "echo allowed > allowed.txt", description: "Write allowed.txt" } } },
            { text: "Wrote allowed.txt." },
            { tool: { name: "run_shell_command", input: { command: "echo denied > denied.txt", description: "Write denied.txt" } } },
          ],
        });
        // The dialog says what the catalogue says of it.
        await fillNewSession(app, { agent: /qwen/i, folder: work });
        await app.waitForText(".modal[role=dialog]", "Runs tools without asking for approval");
        await startFromDialog(app);
        const id = await shownChatId(app);

        await send(app, "Say hello");
        await app.waitForText("[data-testid=chat-answer] strong", "stand-in", 90_000);
        await app.waitForText("[data-testid=chat-state]", "idle");
        const first = standin.main("openai")[0]!;
        expect((first.body as { model: string }).model).toBe(QWEN_MODEL);
        expect(textOf(messagesOf(first).filter((m) => m.role === "user").at(-1))).toContain("Say hello");

        // Its shell command waits for the person: a card, and nothing has run.
        await send(app, "Write allowed.txt");
        await app.waitForText("[data-testid=permission-card]", "allowed.txt", 90_000);
        await app.waitForText("[data-testid=chat-state]", "needs you");
        expect(existsSync(join(work, "allowed.txt"))).toBe(false);
        await clickAction(app, "Allow once");
        await app.waitForText("[data-testid=chat-answer]", "Wrote allowed.txt.", 90_000);
        expect(readFileSync(join(work, "allowed.txt"), "utf8")).toBe("allowed\n");

        // Reject: the command never runs, and Qwen Code ends the turn there
        // (it asks the model nothing more).
        await send(app, "Write denied.txt");
        await app.waitForText("[data-testid=permission-card]", "denied.txt", 90_000);
        // Labelled by its kind: Qwen Code calls it "Reject".
        expect(await app.texts("[data-testid=permission-card] .card-actions button")).toContain("Deny");
        await clickAction(app, "Deny");
        await app.waitForElement("[data-testid=chat-step][data-state=failed]", 60_000);
        await app.waitForText("[data-testid=chat-state]", "idle", 60_000);
        expect(existsSync(join(work, "denied.txt"))).toBe(false);
        expect(standin.main("openai")).toHaveLength(4);

        // Stop: Qwen Code and every process under it end.
        const roots = runProcesses(app.root, programs.qwen);
        expect(roots.length).toBeGreaterThan(0);
        const tree = [...new Set(roots.flatMap((pid) => [pid, ...descendants(pid)]))];
        await app.click("[data-testid=chat-stop]");
        await app.click(".modal[role=dialog] .modal-actions button.danger, .modal[role=dialog] .modal-actions button.primary");
        await app.waitForElement("[data-testid=chat-ended]", 30_000);
        await app.waitFor("Qwen Code's processes to end", () => tree.every((pid) => !alive(pid)), 30_000);
        expect(runProcesses(app.root, programs.qwen)).toEqual([]);
        expect(standin.requests().filter((r) => r.unscripted)).toEqual([]);
        expect(await app.find(`[data-testid="session-row-${id}"]`)).not.toBeNull();
      },
    ),
  );
});
