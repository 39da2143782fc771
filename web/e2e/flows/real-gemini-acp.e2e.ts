// The real Gemini CLI (tests/peers) over ACP, started by the app's own line
// "gemini --experimental-acp" and pointed at the stand-in's generateContent
// by the settings in the run's HOME (~/.gemini): the app's "cloud" tools
// answer in the first turn (after the person allows them), its shell command waits for the person's card
// (nothing runs before Allow; Reject refuses, and the model hears so), Stop ends
// every process of it, and so does quitting with a command running.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, startApp, withApp } from "../harness/app";
import { fillNewSession, newSession, shownChatId, startFromDialog } from "../harness/page";
import { alive, descendants, GEMINI_MODEL, geminiHome, realPrograms, runProcesses, type StandinRequest, withStandin } from "../harness/real-agents";

async function send(app: App, text: string): Promise<void> {
  await app.click("[data-testid=chat-input]");
  await app.type("[data-testid=chat-input]", text);
  await app.type("[data-testid=chat-input]", Key.Enter);
}

async function clickAction(app: App, label: string): Promise<void> {
  const labels = await app.texts("[data-testid=permission-card] .card-actions button");
  const at = labels.indexOf(label);
  if (at < 0) throw new Error(`the card offers ${JSON.stringify(labels)}, not ${label}`);
  await app.click((await app.findAll("[data-testid=permission-card] .card-actions button"))[at]!);
}

type Part = { text?: string; functionCall?: { name: string }; functionResponse?: { name: string; response: unknown } };
type Content = { role: string; parts: Part[] };
const contentsOf = (r: StandinRequest) => (r.body as { contents: Content[] }).contents;
// What the tools answered, as the model receives it.
const toolOutputs = (r: StandinRequest) =>
  contentsOf(r)
    .flatMap((c) => c.parts)
    .filter((p) => p.functionResponse)
    .map((p) => JSON.stringify(p.functionResponse));
const saidByPerson = (r: StandinRequest) =>
  contentsOf(r)
    .filter((c) => c.role === "user")
    .flatMap((c) => c.parts.map((p) => p.text ?? ""));

const shell = (command: string, description: string) => ({ tool: { name: "run_shell_command", input: { command, description } } });

const settings = (standin: Parameters<typeof geminiHome>[0]) => ({
  programs: { gemini: realPrograms(paths().source).gemini },
  home: geminiHome(standin),
  env: { SHELL: "/bin/bash" },
});

test("the real Gemini CLI over ACP: cloud tools in the first turn, a card before its command, stop", () => {
  const programs = realPrograms(paths().source);
  return withStandin("real-gemini-acp", (standin) =>
    withApp({ name: "real-gemini-acp", ...settings(standin) }, async (app) => {
      const work = app.home;
      standin.script({
        gemini: [
          { tool: { name: "mcp_cloud_cloud_overview", input: {} } },
          { text: "Hello from the **stand-in**." },
          shell("echo allowed > allowed.txt", "Write allowed.txt"),
          { text: "Wrote allowed.txt." },
          shell("echo denied > denied.txt", "Write denied.txt"),
          { text: "Left denied.txt alone." },
        ],
      });
      await fillNewSession(app, { agent: /gemini/i, folder: work });
      await startFromDialog(app);
      const id = await shownChatId(app);

      // It starts in the mode that asks before tools run.
      const picked = await app.waitFor(
        "the mode picker to show the session's mode",
        async () => (await app.texts("[data-testid=chat-mode] option:checked")).find((m) => m !== "—"),
        60_000,
      );
      expect(picked).toBe("Default");

      // The first turn: the app's own tools are there and answer.
      await send(app, "Say hello");
      // Gemini CLI asks before an MCP tool too.
      await app.waitForText("[data-testid=permission-card]", "cloud_overview", 60_000);
      await clickAction(app, "Allow once");
      await app.waitForText("[data-testid=chat-answer] strong", "stand-in", 60_000);
      await app.waitForText("[data-testid=chat-state]", "idle");
      expect(await app.findAll("[data-testid=chat-step][data-state=failed]")).toEqual([]);
      const [asked, answered] = standin.main("gemini");
      expect(asked!.path).toBe(`/v1beta/models/${GEMINI_MODEL}:streamGenerateContent`);
      expect(saidByPerson(asked!).join("\n")).toContain("Say hello");
      const offered = (asked!.body as { tools: Array<{ functionDeclarations?: Array<{ name: string }> }> }).tools;
      expect(offered.flatMap((t) => t.functionDeclarations ?? []).map((f) => f.name)).toContain("mcp_cloud_cloud_overview");
      const overview = toolOutputs(answered!).join("\n");
      expect(overview).not.toMatch(/not running/i);
      expect(overview).toContain(id);

      // Its command waits for the person: a card, and nothing has run.
      await send(app, "Write allowed.txt");
      await app.waitForText("[data-testid=permission-card]", "allowed.txt", 60_000);
      await app.waitForText("[data-testid=chat-state]", "needs you");
      expect(existsSync(join(work, "allowed.txt"))).toBe(false);
      await clickAction(app, "Allow once");
      await app.waitForText("[data-testid=chat-answer]", "Wrote allowed.txt.", 60_000);
      expect(readFileSync(join(work, "allowed.txt"), "utf8")).toBe("allowed\n");

      // Reject: the command never runs, and the model hears that it did not.
      await send(app, "Write denied.txt");
      await app.waitForText("[data-testid=permission-card]", "denied.txt", 60_000);
      await clickAction(app, "Deny");
      await app.waitForElement("[data-testid=chat-step][data-state=failed]", 60_000);
      await app.waitForText("[data-testid=chat-answer]", "Left denied.txt alone.", 60_000);
      await app.waitForText("[data-testid=chat-state]", "idle", 60_000);
      expect(existsSync(join(work, "denied.txt"))).toBe(false);
      expect(toolOutputs(standin.main("gemini").at(-1)!).at(-1)).toMatch(/canceled by the user/);

      // Stop: Gemini CLI and every process under it end.
      const roots = runProcesses(app.root, programs.gemini);
      expect(roots.length).toBeGreaterThan(0);
      const tree = [...new Set(roots.flatMap((pid) => [pid, ...descendants(pid)]))];
      await app.click("[data-testid=chat-stop]");
      await app.click(".modal[role=dialog] .modal-actions button.danger, .modal[role=dialog] .modal-actions button.primary");
      await app.waitForElement("[data-testid=chat-ended]", 30_000);
      await app.waitFor("Gemini CLI's processes to end", () => tree.every((pid) => !alive(pid)), 30_000);
      expect(runProcesses(app.root, programs.gemini)).toEqual([]);
      expect(standin.requests().filter((r) => r.unscripted)).toEqual([]);
    }),
  );
});

test("quit while the real Gemini CLI runs a command", () => {
  const programs = realPrograms(paths().source);
  return withStandin("real-gemini-quit", async (standin) => {
    // The command waits for a file the flow makes only after the quit: a
    // command still alive then would write late.txt at once.
    standin.script({ gemini: [shell("python3 wait_go.py && echo late > late.txt", "Wait for go")] });
    const app = await startApp({ name: "real-gemini-quit", ...settings(standin) });
    const work = join(app.home, "project");
    let running: number[] = [];
    try {
      mkdirSync(work);
      writeFileSync(join(work, "wait_go.py"), 'import os, time\nwhile not os.path.exists("go"):\n    time.sleep(0.05)\n');
      await newSession(app, { agent: /gemini/i, folder: work });
      await shownChatId(app);
      await send(app, "Wait for go");
      await app.waitForText("[data-testid=permission-card]", "wait_go.py", 60_000);
      await clickAction(app, "Allow once");
      const roots = runProcesses(app.root, programs.gemini);
      expect(roots.length).toBeGreaterThan(0);
      const tree = () => [...new Set(roots.flatMap((pid) => [pid, ...descendants(pid)]))];
      const tool = await app.waitFor(
        "the command's process",
        () =>
          tree().find((pid) => {
            try {
              return readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0").includes("wait_go.py");
            } catch {
              return false;
            }
          }),
        60_000,
      );
      running = [...tree().filter((pid) => pid !== tool), tool];
    } catch (error) {
      await app.stop({ failed: true, why: error });
      throw error;
    }

    // The window closes with the command running. What outlives the app is
    // let go (the gate opens) before the run's end ends it: a command still
    // alive writes late.txt then, which the flow waits for.
    let lateWritten = false;
    const quit = await app
      .stop({
        beforeKill: async () => {
          writeFileSync(join(work, "go"), "");
          lateWritten = await app
            .waitFor("late.txt or the command's end", () => existsSync(join(work, "late.txt")) || (!alive(running.at(-1)!) && "ended"), 10_000)
            .then((seen) => seen === true, () => false);
        },
      })
      .then(
        () => null,
        (error: unknown) => String(error),
      );
    expect({ outlived: quit, lateWritten }, "Gemini CLI and its command end with the app").toEqual({ outlived: null, lateWritten: false });
    expect(running.every((pid) => !alive(pid))).toBe(true);
  });
});
