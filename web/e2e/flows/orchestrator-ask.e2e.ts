// "Ask me first" as the person sets it, in the real window. The page-wide
// switch is on, so new conversations start asking unless the person unticks
// the box. An ACP conversation that asks (the fake agent, as "goose") makes
// each session tool call through the app's "mcp" sub-program: every call
// that needs the person shows a card; Deny leaves the worker as it was,
// Allow does it; a project with authority execute lets message and restart
// through, but not a close. An ACP conversation that does not ask acts at
// once. Claude Code conversations (the fake claude, using the tools as
// Claude Code does) get the tools they may use unasked on their command
// line: the 27 with the flag, the whole server without, on a restart too;
// one that asks puts every other tool to the person first.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";
import { answerOf, openOrchestrator } from "../harness/page";

const END = { reply: { stopReason: "end_turn" } };
const call = (name: string, args: Record<string, unknown>) => [{ mcp_call: { server: "cloud", tool: name, arguments: args } }, END];

const ALLOWED = [
  "cloud_overview", "cloud_session", "cloud_messages", "cloud_open", "cloud_folder", "cloud_projects", "cloud_project", "cloud_move_sessions",
  "cloud_rename_session", "cloud_notify", "cloud_status", "cloud_knowledge", "cloud_docs", "cloud_tasks", "cloud_pipelines", "cloud_memory",
  "cloud_remind", "cloud_reminders", "cloud_remind_cancel", "cloud_history", "cloud_related", "cloud_conversation_title",
  "cloud_conversation_start", "cloud_conversation_message", "cloud_roles", "cloud_budget", "cloud_propose_plan",
].map((t) => `mcp__cloud__${t}`).join(",");

const boxTicked = (app: App) => app.execute<boolean>("return document.querySelector('[data-testid=orch-new-ask]').checked");

// Starts a conversation with the box as the switch left it, or flipped.
async function startConversation(app: App, title: string, agent: "goose" | "claude", flip: boolean): Promise<void> {
  await app.waitFor("the ACP agents in the list", async () => (await app.texts("[data-testid=orch-new-agent] option")).includes("Goose"));
  await app.execute(
    `const s = document.querySelector('[data-testid=orch-new-agent]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));
     const t = document.querySelector('[data-testid=orch-new-title]'); t.value = arguments[1]; t.dispatchEvent(new Event('input', { bubbles: true }));`,
    [agent, title],
  );
  // The cards above grow as conversations report in: a click may land where
  // the box was a moment ago, so the box is clicked until it shows the choice
  // and the form is sent from the keyboard.
  const want = (await boxTicked(app)) !== flip;
  await app.waitFor("the box to show the choice", async () => {
    if ((await boxTicked(app)) === want) return true;
    await app.click("[data-testid=orch-new-ask]");
    return null;
  });
  await app.type("[data-testid=orch-new-title]", Key.Enter);
  await app.waitForElement(`[data-testid=orch-conv-${title}]`);
  await app.waitFor(`the tab of ${title}`, async () => (await app.texts(".tab, [role=tab]")).some((t) => t.includes(title)), 90_000);
  await openOrchestrator(app);
  await app.waitForElement(`[data-testid=orch-conv-${title}]`);
}

const rowsShowing = (app: App, title: string) => app.texts("[data-testid^=session-row-]").then((t) => t.filter((x) => x.includes(title)));

test("Ask me first holds on every path: cards for a conversation that asks, none for one that does not, the 27 tools on Claude Code's command line", async () => {
  const work = mkdtempSync(join(tmpdir(), "corvex-ask-e2e-"));
  const organise = join(work, "plain");
  const execute = join(work, "trusted");
  for (const d of [organise, execute]) {
    mkdirSync(d);
    writeFileSync(join(d, "README.md"), "# x\n");
  }
  const scenario = join(work, "acp-scenario.json");
  const mcpLog = join(work, "mcp-log.jsonl");
  const claudeScenario = join(work, "claude-scenario.json");
  // Every Claude Code session answers each message, so the next is read.
  const turn = [{ expect: { type: "user" }, timeout: 200 }, { out: { type: "assistant", message: { role: "assistant", content: [{ type: "text", text: "On it." }] } } }, { out: { type: "result", subtype: "success", is_error: false } }];
  const workers = () => writeFileSync(claudeScenario, JSON.stringify({ stream: { steps: [...turn, ...turn, ...turn] } }));
  // A Claude Code conversation uses one tool per message, as Claude Code
  // does: asking first where its command line says so.
  const uses = (tool: string, args: Record<string, unknown>) => [turn[0], { mcp_call: { tool, arguments: args } }, turn[1], turn[2]];
  writeFileSync(
    claudeScenario,
    JSON.stringify({
      stream: {
        steps: [
          ...uses("cloud_message_session", { session: "Third", text: "claude-note" }),
          ...uses("cloud_close_session", { session: "Third" }),
          ...uses("cloud_move_everything", {}),
        ],
      },
    }),
  );
  const acp = (calls: unknown[][]) => writeFileSync(scenario, JSON.stringify({ on: { "session/prompt": { calls: [...calls, [END]] } } }));
  // The conversation that asks.
  acp([
    call("cloud_project", { project: execute, authority: "execute" }),
    call("cloud_start_session", { name: "Plain", cwd: organise, prompt: "first" }),
    call("cloud_start_session", { name: "Trusted", cwd: execute, prompt: "first" }),
    call("cloud_message_session", { session: "Plain", text: "denied-note" }),
    call("cloud_message_session", { session: "Trusted", text: "trusted-note" }),
    call("cloud_set_role", { session: "Plain", role: "ops" }),
    call("cloud_set_role", { session: "Plain", role: "tester" }),
    call("cloud_restart_session", { session: "Plain" }),
    call("cloud_restart_session", { session: "Trusted" }),
    call("cloud_close_session", { session: "Trusted" }),
    call("cloud_close_session", { session: "Trusted" }),
    call("cloud_move_everything", {}),
    call("cloud_move_everything", {}),
    // Once a host is set: allowed on the gate's card, the page asks no second time.
    call("cloud_move_everything", {}),
  ]);
  const answers = (): { isError: boolean; text: string }[] =>
    (existsSync(mcpLog) ? readFileSync(mcpLog, "utf8") : "")
      .split("\n")
      .filter(Boolean)
      .map((l) => {
        const a = (JSON.parse(l) as { answer?: { result?: { isError?: boolean; content?: { text?: string }[] } } }).answer?.result;
        return { isError: Boolean(a?.isError), text: a?.content?.map((c) => c.text ?? "").join("") ?? "" };
      });
  try {
    await withApp({ name: "ask-first", report: true, fakes: ["claude", "goose", "cor-vex"], env: { FAKE_ACP_SCENARIO: scenario, FAKE_ACP_MCP_LOG: mcpLog, FAKE_CLAUDE_SCENARIO: claudeScenario } }, async (app) => {
      const claudeLog = () => (existsSync(join(app.root, "claude-log.jsonl")) ? readFileSync(join(app.root, "claude-log.jsonl"), "utf8") : "").split("\n").filter(Boolean).map((l) => JSON.parse(l) as { argv?: string[]; in?: string });
      const argvs = () => claudeLog().flatMap((l) => (l.argv ? [l.argv] : []));
      // An Orchestrator conversation's own MCP configuration is "queen-mcp-<id>.json".
      const isOrchestrator = (a: string[]) => a.some((x) => x.includes("queen-mcp"));
      const orchestratorArgvs = () => argvs().filter(isOrchestrator);
      const resumes = () => argvs().filter((a) => a.includes("--resume") && !isOrchestrator(a)).length;
      const got = () => claudeLog().map((l) => l.in ?? "").join("\n");
      const emits = () => app.report().filter((l) => l.kind === "emit") as { event: string; payload: { event?: { type?: string; tool?: string; request_id?: string } } }[];
      // The gate's own cards: Claude Code's questions name the same tool.
      const gateCards = (tool: string) =>
        emits().filter((e) => e.event === "agent-event" && e.payload?.event?.type === "needs_permission" && e.payload.event.tool === tool && (e.payload.event.request_id ?? "").startsWith("cloud-gate-")).length;

      await openOrchestrator(app);
      expect(await app.texts("[data-testid=ask-first-note]")).toEqual(["Every new conversation starts with this setting; each conversation keeps its own (set it when you start one)."]);
      expect(await boxTicked(app)).toBe(false);
      await app.click("[data-testid=ask-first]");
      await app.waitFor("the box to follow the switch", () => boxTicked(app));

      // Claude Code, asking by the switch's default: the 27 tools only.
      await startConversation(app, "Careful", "claude", false);
      const careful = await app.waitFor("Careful's command line", () => orchestratorArgvs()[0], 60_000);
      expect(careful[careful.indexOf("--allowedTools") + 1]).toBe(ALLOWED);
      // Unticked: the whole server.
      await startConversation(app, "Loose", "claude", true);
      const loose = await app.waitFor("Loose's command line", () => orchestratorArgvs()[1], 60_000);
      expect(loose[loose.indexOf("--allowedTools") + 1]).toBe("mcp__cloud");
      workers();

      // ACP, asking by the switch's default.
      await startConversation(app, "Asks", "goose", false);
      expect((await app.texts("[data-testid=orch-conv-Asks] .quiet")).join(" ")).toContain("asks before acting");
      const input = "[data-testid=orch-conv-Asks] [data-testid=orch-conv-input]";
      let n = 0;
      const next = async (text: string) => {
        await app.type(input, text + Key.Enter);
        n += 1;
        const nth = n;
        return { answer: () => answerOf(app, `answer ${nth}`, () => answers()[nth - 1]) };
      };
      const answerCard = async (title: string, allow: boolean) => {
        await app.waitForText("[data-testid=orch-card-approval]", title, 60_000);
        await app.click(`[data-testid=orch-card-approval] .card-actions button${allow ? ".primary" : ":not(.primary)"}`);
      };

      // The authority change is the person's, on the page's own card.
      let step = await next("trust that folder");
      await answerCard("asks for authority \"execute\"", true);
      expect((await step.answer()).isError).toBe(false);

      // A start in a plain project: the gate's card; allowed, it starts.
      step = await next("start Plain");
      await answerCard("wants to start a session", true);
      expect(JSON.parse((await step.answer()).text)).toMatchObject({ started: true, name: "Plain" });
      // In the trusted project it goes ahead without one.
      step = await next("start Trusted");
      expect(JSON.parse((await step.answer()).text)).toMatchObject({ started: true, name: "Trusted" });
      expect(gateCards("cloud_start_session")).toBe(1);
      await app.waitFor("both workers in the sidebar", async () => (await rowsShowing(app, "Plain")).length === 1 && (await rowsShowing(app, "Trusted")).length === 1);

      // A message: card, denied, nothing reaches the worker.
      step = await next("tell Plain");
      await answerCard("wants to message a session", false);
      expect(await step.answer()).toEqual({ isError: true, text: "The person declined this action." });
      expect(got()).not.toContain("denied-note");
      // Trusted: no card, the message arrives.
      step = await next("tell Trusted");
      expect(JSON.parse((await step.answer()).text)).toMatchObject({ sent: true, session: "Trusted" });
      await app.waitFor("Trusted to get the message", () => got().includes("trusted-note"));
      expect(gateCards("cloud_message_session")).toBe(1);

      // A role change: card; denied, the role stays; allowed, done.
      const rowBefore = await rowsShowing(app, "Plain");
      step = await next("make Plain ops");
      await answerCard("wants to change a session's role", false);
      expect(await step.answer()).toEqual({ isError: true, text: "The person declined this action." });
      expect(await rowsShowing(app, "Plain")).toEqual(rowBefore);
      step = await next("make Plain a tester");
      await answerCard("wants to change a session's role", true);
      expect(JSON.parse((await step.answer()).text)).toMatchObject({ session: "Plain", role: "tester" });

      // A restart: card, denied, the worker runs on as it was.
      const before = resumes();
      step = await next("restart Plain");
      await answerCard("wants to restart a session", false);
      expect(await step.answer()).toEqual({ isError: true, text: "The person declined this action." });
      // Trusted restarts without a card.
      step = await next("restart Trusted");
      expect(JSON.parse((await step.answer()).text)).toMatchObject({ restarted: "Trusted" });
      await app.waitFor("Trusted's restart", () => {
        if (resumes() === before + 1) return true;
        throw new Error(JSON.stringify(argvs().map((a) => a.filter((x) => x.startsWith("--")))));
      });
      expect(gateCards("cloud_restart_session")).toBe(1);
      // The restarted worker's tab came forward; the person goes back.
      await openOrchestrator(app);

      // A close asks even in the trusted project; denied, it stays; allowed, it closes.
      step = await next("close Trusted");
      await answerCard("wants to close a session", false);
      expect(await step.answer()).toEqual({ isError: true, text: "The person declined this action." });
      expect((await rowsShowing(app, "Trusted")).length).toBe(1);
      step = await next("close Trusted");
      await answerCard("wants to close a session", true);
      expect(JSON.parse((await step.answer()).text)).toMatchObject({ closed: "Trusted" });
      await app.waitFor("Trusted to leave the sidebar", async () => (await rowsShowing(app, "Trusted")).length === 0);

      // Moving everything: the gate's card; denied, nothing happens.
      step = await next("move everything");
      await answerCard("wants to move everything to a host", false);
      expect(await step.answer()).toEqual({ isError: true, text: "The person declined this action." });
      // Allowed there, the page asks no second time (and finds no host to go to).
      step = await next("move everything");
      await answerCard("wants to move everything to a host", true);
      expect(await step.answer()).toEqual({ isError: true, text: "No default host is set in Settings › Remote computers; nothing was moved." });
      expect(gateCards("cloud_move_everything")).toBe(2);
      await app.screenshot("asks");

      // ACP, unticked: no card for message, set role, restart or close; the move's own card still shows.
      acp([
        call("cloud_message_session", { session: "Plain", text: "free-note" }),
        call("cloud_set_role", { session: "Plain", role: "developer" }),
        call("cloud_close_session", { session: "Plain" }),
        call("cloud_start_session", { name: "Third", cwd: organise, prompt: "first" }),
        call("cloud_restart_session", { session: "Careful" }),
      ]);
      await startConversation(app, "Free", "goose", true);
      expect((await app.texts("[data-testid=orch-conv-Free] .quiet")).join(" ")).not.toContain("asks before acting");
      const free = "[data-testid=orch-conv-Free] [data-testid=orch-conv-input]";
      const say = async (text: string) => {
        await app.type(free, text + Key.Enter);
        n += 1;
        const nth = n;
        return app.waitFor(`answer ${nth}`, () => answers()[nth - 1], 90_000);
      };
      const cardsBefore = emits().filter((e) => e.event === "agent-event" && e.payload?.event?.type === "needs_permission").length;
      expect(JSON.parse((await say("tell Plain")).text)).toMatchObject({ sent: true, session: "Plain" });
      await app.waitFor("Plain to get the message", () => got().includes("free-note"));
      expect(JSON.parse((await say("make Plain a developer")).text)).toMatchObject({ role: "developer" });
      expect(JSON.parse((await say("close Plain")).text)).toMatchObject({ closed: "Plain" });
      await app.waitFor("Plain to leave the sidebar", async () => (await rowsShowing(app, "Plain")).length === 0);
      expect(JSON.parse((await say("start Third")).text)).toMatchObject({ started: true, name: "Third" });
      expect(emits().filter((e) => e.event === "agent-event" && e.payload?.event?.type === "needs_permission").length).toBe(cardsBefore);

      // Claude Code, asking: a message outside the 27 goes to Claude Code's
      // own question; denied, nothing reaches Third.
      const mcp = () => claudeLog().filter((l) => "mcp" in l) as unknown as { mcp: string; asked: boolean; allowed: boolean; answer: { result?: { isError?: boolean; content?: { text?: string }[] } } | null }[];
      const textOf = (a: { result?: { content?: { text?: string }[] } } | null) => a?.result?.content?.map((c) => c.text ?? "").join("") ?? "";
      const tell = async (title: string, text: string) => {
        await openOrchestrator(app);
        await app.type(`[data-testid=orch-conv-${title}] [data-testid=orch-conv-input]`, text + Key.Enter);
      };
      // Claude Code's own question: from the needs-you list to the chat's card.
      const inChat = async (tool: string, label: "Allow" | "Deny") => {
        if (!(await app.find(".inbox"))) await app.click("[data-testid=needs-button]");
        const at = await app.waitFor(`the question for ${tool}`, () =>
          app.execute<number>(
            `return [...document.querySelectorAll('.inbox ul > li')].findIndex((li) => li.classList.contains('permission') && li.textContent.includes(arguments[0])) + 1;`,
            [tool],
          ).then((i) => i || null), 60_000);
        await app.click(`.inbox ul > li:nth-child(${at}) .need-open`);
        await app.waitForText("[data-testid=permission-card]", tool);
        await app.click(`[data-testid=permission-card] .card-actions button:nth-child(${label === "Allow" ? 1 : 2})`);
        await app.waitForText("[data-testid=permission-done]", label);
      };
      await tell("Careful", "tell Third");
      await inChat("cloud_message_session", "Deny");
      expect(await app.waitFor("Careful's message", () => mcp()[0], 60_000)).toMatchObject({ mcp: "cloud_message_session", asked: true, allowed: false });
      expect(got()).not.toContain("claude-note");
      // Claude Code, not asking: it goes ahead at once.
      await tell("Loose", "tell Third");
      expect(await app.waitFor("Loose's message", () => mcp()[1], 60_000)).toMatchObject({ mcp: "cloud_message_session", asked: false, allowed: true });
      expect(JSON.parse(textOf(mcp()[1]!.answer))).toMatchObject({ sent: true, session: "Third" });
      await app.waitFor("Third to get Loose's message", () => got().includes("claude-note"));
      // Asking, a close: allowed, it closes.
      await tell("Careful", "close Third");
      await inChat("cloud_close_session", "Allow");
      const closed = await app.waitFor("Careful's close", () => mcp()[2], 60_000);
      expect(closed).toMatchObject({ mcp: "cloud_close_session", asked: true, allowed: true });
      expect(JSON.parse(textOf(closed.answer))).toMatchObject({ closed: "Third" });
      await app.waitFor("Third to leave the sidebar", async () => (await rowsShowing(app, "Third")).length === 0);
      // Moving everything, with a default host now: Claude Code asks, and
      // the page still shows what would go, once; kept here, nothing moves.
      await app.invokeInPage("remote_hosts_save", { registry: { hosts: [{ alias: "far-box", label: "Far box" }], default: "far-box" } });
      await tell("Careful", "move everything");
      await inChat("cloud_move_everything", "Allow");
      await openOrchestrator(app);
      await app.waitForText("[data-testid=orch-card-approval]", "Careful wants to move everything to far-box", 60_000);
      expect((await app.texts("[data-testid=orch-card-approval]")).filter((t) => t.includes("move everything"))).toHaveLength(1);
      await app.click("[data-testid=orch-card-approval] .card-actions button:not(.primary)");
      expect(await app.waitFor("Careful's move", () => mcp()[3], 60_000)).toMatchObject({ mcp: "cloud_move_everything", asked: true, allowed: true });
      expect(textOf(mcp()[3]!.answer)).toBe("The person kept everything on this computer; nothing was moved.");
      // The agent may hear the answer before the page has put its card away: waited for, not raced.
      await app.waitFor("the answered card to go", async () => (await app.texts("[data-testid=orch-card-approval]")).length === 0);

      // Restarted, the conversation that asks keeps its 27 tools.
      await openOrchestrator(app);
      expect(JSON.parse((await say("restart Careful")).text)).toMatchObject({ restarted: "Careful" });
      const again = await app.waitFor("Careful's second command line", () => orchestratorArgvs()[2], 60_000);
      expect(again).toContain("--resume");
      expect(again[again.indexOf("--allowedTools") + 1]).toBe(ALLOWED);

      // The ACP conversation that asks moves everything to the host set now:
      // allowed on the gate's card, the move goes ahead with no second card.
      await openOrchestrator(app);
      await next("move everything now");
      await answerCard("wants to move everything to a host", true);
      const outcome = await app.waitFor("the move's answer, or a second card", async () => {
        if ((await app.texts("[data-testid=orch-card-approval]")).some((t) => t.includes("move everything to far-box"))) return "a second card";
        return answers()[n - 1] ?? null;
      }, 90_000);
      expect(outcome).not.toBe("a second card");
      expect(gateCards("cloud_move_everything")).toBe(3);
      expect(JSON.stringify(outcome)).not.toContain("nothing was moved");
    });
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
