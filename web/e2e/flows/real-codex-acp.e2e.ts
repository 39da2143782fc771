// The real Codex (tests/peers) through the catalogue's ACP adapter, started
// by the app's own line "codex-acp" and pointed at the stand-in's Responses
// API by the configuration in the run's HOME (~/.codex): the app's "cloud"
// tools answer in the first turn (with a moved data folder and with the
// default one), the session starts in Read-only (its mode picker shows the
// adapter's four modes), a command that leaves the sandbox waits for the
// person's card (nothing runs before it; No refuses and ends the turn), Stop
// ends every process of it, and so does quitting with a command running.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, startApp, withApp } from "../harness/app";
import { fillNewSession, newSession, shownChatId, startFromDialog } from "../harness/page";
import { alive, CODEX_MODEL, codexHome, descendants, realPrograms, runProcesses, type Standin, type StandinRequest, withStandin } from "../harness/real-agents";

async function send(app: App, text: string): Promise<void> {
  await app.click("[data-testid=chat-input]");
  await app.type("[data-testid=chat-input]", text);
  await app.type("[data-testid=chat-input]", Key.Enter);
}

// A button is labelled by its kind, with Codex's own words beside it.
async function clickAction(app: App, kind: string, said: string): Promise<void> {
  const labels = await app.texts("[data-testid=permission-card] .card-actions button");
  const label = `${kind} the agent’s “${said}”`;
  const at = labels.indexOf(label);
  if (at < 0) throw new Error(`the card offers ${JSON.stringify(labels)}, not ${label}`);
  await app.click((await app.findAll("[data-testid=permission-card] .card-actions button"))[at]!);
}

type Item = { type: string; role?: string; content?: Array<{ text?: string }>; call_id?: string; output?: unknown };
const itemsOf = (r: StandinRequest) => (r.body as { input: Item[] }).input;
// What the tools answered, as the model receives it.
const toolOutputs = (r: StandinRequest) =>
  itemsOf(r)
    .filter((i) => i.type === "function_call_output")
    .map((i) => (typeof i.output === "string" ? i.output : JSON.stringify(i.output)));
const saidByPerson = (r: StandinRequest) =>
  itemsOf(r)
    .filter((i) => i.type === "message" && i.role === "user")
    .flatMap((i) => (i.content ?? []).map((c) => c.text ?? ""));

// A command outside the read-only sandbox: Codex asks before it runs.
const escalated = (cmd: string, why: string) => ({
  tool: { name: "exec_command", input: { cmd, sandbox_permissions: "require_escalated", justification: why } },
});

// The first turn (scripted: cloud_overview, then the greeting): the app's own
// tools are offered, answer with this session in the overview, and no step
// of the turn failed.
async function firstTurnReachesTheCloud(app: App, standin: Standin, id: string): Promise<void> {
  await send(app, "Say hello");
  await app.waitForText("[data-testid=chat-answer] strong", "stand-in", 60_000);
  await app.waitForText("[data-testid=chat-state]", "idle");
  expect(await app.findAll("[data-testid=chat-step][data-state=failed]")).toEqual([]);
  const [asked, answered] = standin.main("responses");
  expect((asked!.body as { model: string }).model).toBe(CODEX_MODEL);
  expect(saidByPerson(asked!).join("\n")).toContain("Say hello");
  const offered = (asked!.body as { tools: Array<{ type: string; name: string; tools?: Array<{ name: string }> }> }).tools;
  expect(offered.find((t) => t.name === "mcp__cloud")?.tools?.map((t) => t.name)).toContain("cloud_overview");
  const overview = toolOutputs(answered!).join("\n");
  expect(overview).not.toMatch(/not running/i);
  expect(overview).toContain(id);
}

const greeting = [{ tool: { name: "cloud_overview", namespace: "mcp__cloud", input: {} } }, { text: "Hello from the **stand-in**." }];

const settings = (standin: Standin) => ({
  programs: { "codex-acp": realPrograms(paths().source).codexAcp },
  home: codexHome(standin),
  env: { SHELL: "/bin/bash" },
});

test("the real Codex over ACP: cloud tools in the first turn, a card before its command, stop", () => {
  const programs = realPrograms(paths().source);
  return withStandin("real-codex-acp", (standin) =>
    withApp({ name: "real-codex-acp", ...settings(standin) }, async (app) => {
      const work = app.home;
      standin.script({
        responses: [
          ...greeting,
          escalated("echo allowed > allowed.txt", "Write allowed.txt"),
          { text: "Wrote allowed.txt." },
          escalated("echo denied > denied.txt", "Write denied.txt"),
        ],
      });
      await fillNewSession(app, { agent: /codex/i, folder: work });
      await startFromDialog(app);
      const id = await shownChatId(app);

      // It starts where the person approves, not where a model call does.
      const picked = await app.waitFor(
        "the mode picker to show the session's mode",
        async () => (await app.texts("[data-testid=chat-mode] option:checked")).find((m) => m !== "—"),
        60_000,
      );
      expect(await app.texts("[data-testid=chat-mode] option")).toEqual(["Read-only", "Workspace access", "Auto review", "Full access"]);
      expect(picked).toBe("Read-only");

      await firstTurnReachesTheCloud(app, standin, id);

      // Its command waits for the person: a card, and nothing has run.
      await send(app, "Write allowed.txt");
      await app.waitForText("[data-testid=permission-card]", "allowed.txt", 60_000);
      await app.waitForText("[data-testid=chat-state]", "needs you");
      expect(existsSync(join(work, "allowed.txt"))).toBe(false);
      await clickAction(app, "Allow once", "Yes, proceed");
      await app.waitForText("[data-testid=chat-answer]", "Wrote allowed.txt.", 60_000);
      expect(readFileSync(join(work, "allowed.txt"), "utf8")).toBe("allowed\n");

      // No: the command never runs, and the turn ends there for the person
      // to say what to do instead (the model is asked nothing more).
      await send(app, "Write denied.txt");
      await app.waitForText("[data-testid=permission-card]", "denied.txt", 60_000);
      await clickAction(app, "Deny", "No, and tell Codex what to do differently");
      await app.waitForText("[data-testid=chat-state]", "idle", 60_000);
      expect(existsSync(join(work, "denied.txt"))).toBe(false);
      expect(standin.main("responses")).toHaveLength(5);

      // Stop: the adapter, Codex and every process under them end.
      const roots = runProcesses(app.root, programs.codexAcp);
      expect(roots.length).toBeGreaterThan(0);
      const tree = [...new Set(roots.flatMap((pid) => [pid, ...descendants(pid)]))];
      await app.click("[data-testid=chat-stop]");
      await app.click(".modal[role=dialog] .modal-actions button.danger, .modal[role=dialog] .modal-actions button.primary");
      await app.waitForElement("[data-testid=chat-ended]", 30_000);
      await app.waitFor("Codex's processes to end", () => tree.every((pid) => !alive(pid)), 30_000);
      expect(runProcesses(app.root, programs.codexAcp)).toEqual([]);
      expect(standin.requests().filter((r) => r.unscripted)).toEqual([]);
    }),
  );
});

// Codex hands an MCP server no XDG variable: with the default folders the
// data folder is found through HOME alone.
test("with the default data folder, the cloud tools answer in the first turn too", () =>
  withStandin("real-codex-default-data", (standin) =>
    withApp({ name: "real-codex-default-data", ...settings(standin), env: { SHELL: "/bin/bash", XDG_DATA_HOME: undefined } }, async (app) => {
      standin.script({ responses: greeting });
      await newSession(app, { agent: /codex/i, folder: app.home });
      const id = await shownChatId(app);
      await firstTurnReachesTheCloud(app, standin, id);
      expect(existsSync(join(app.home, ".local", "share", "com.corvex.workspace", "agent-endpoint.json"))).toBe(true);
    }),
  ));

test("quit while the real Codex runs a command", () => {
  const programs = realPrograms(paths().source);
  return withStandin("real-codex-quit", async (standin) => {
    // The command waits for a file the flow makes only after the quit: a
    // command still alive then would write late.txt at once.
    standin.script({ responses: [escalated("python3 wait_go.py && echo late > late.txt", "Wait for go")] });
    const app = await startApp({ name: "real-codex-quit", ...settings(standin) });
    const work = join(app.home, "project");
    let running: number[] = [];
    try {
      mkdirSync(work);
      writeFileSync(join(work, "wait_go.py"), 'import os, time\nwhile not os.path.exists("go"):\n    time.sleep(0.05)\n');
      await newSession(app, { agent: /codex/i, folder: work });
      await shownChatId(app);
      await send(app, "Wait for go");
      await app.waitForText("[data-testid=permission-card]", "wait_go.py", 60_000);
      await clickAction(app, "Allow once", "Yes, proceed");
      const roots = runProcesses(app.root, programs.codexAcp);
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
    expect({ outlived: quit, lateWritten }, "Codex and its command end with the app").toEqual({ outlived: null, lateWritten: false });
    expect(running.every((pid) => !alive(pid))).toBe(true);
  });
});
