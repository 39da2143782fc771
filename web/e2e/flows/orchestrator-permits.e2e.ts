// No permit reaches further than the place it names, and no acting call
// slips past the person, in the real window. The allowed folder is "api".
// An asking ACP conversation (the fake agent, as "goose") renames the
// person's session of the secret folder to "api" and starts by that name:
// the start goes to the allowed folder, not the renamed session's. The
// allowed folder's path on another host gets a card, which comes back
// after the page loads anew and is answered then; this computer by another
// of its names needs none. A worker it started acts: a card, nothing before
// the answer. Its message to a conversation that does not ask starts a turn
// that asks: a card before that turn's close, and only Allow closes. An
// asking Claude Code conversation's tool call from a process it started
// (not through Claude Code's own tool use) meets the workspace's card, and
// denied, nothing is closed.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";
import { answerOf, openOrchestrator, startConversation } from "../harness/page";

const END = { reply: { stopReason: "end_turn" } };
const call = (name: string, args: Record<string, unknown>) => [{ mcp_call: { server: "cloud", tool: name, arguments: args } }, END];

const rowsShowing = (app: App, title: string) => app.texts("[data-testid^=session-row-]").then((t) => t.filter((x) => x.includes(title)));
const rowOf = (app: App, key: string) => app.find(`[data-testid=session-row-${key}]`).then((e) => Boolean(e));
const cardTitles = (app: App) => app.texts("[data-testid=orch-card-approval]");

test("permits decide on the place a start acts on, and callers that count as asking meet a card", async () => {
  const work = mkdtempSync(join(tmpdir(), "corvex-permits-e2e-"));
  const secret = join(work, "secret");
  const api = join(work, "api");
  for (const d of [secret, api]) {
    mkdirSync(d);
    writeFileSync(join(d, "README.md"), "# x\n");
  }
  const scenario = join(work, "acp-scenario.json");
  const mcpLog = join(work, "mcp-log.jsonl");
  const claudeScenario = join(work, "claude-scenario.json");
  const turn = [{ expect: { type: "user" }, timeout: 200 }, { out: { type: "assistant", message: { role: "assistant", content: [{ type: "text", text: "On it." }] } } }, { out: { type: "result", subtype: "success", is_error: false } }];
  const claude = (steps: unknown[]) => writeFileSync(claudeScenario, JSON.stringify({ stream: { steps } }));
  const plain = () => claude([...turn, ...turn, ...turn]);
  // A process of the session calls the app's endpoint itself, on the first message.
  const acting = (tool: string, args: Record<string, unknown>) => claude([turn[0], { mcp_call: { tool, arguments: args, direct: true } }, turn[1], turn[2], ...turn, ...turn]);
  const acp = (calls: unknown[][]) => writeFileSync(scenario, JSON.stringify({ on: { "session/prompt": { calls: [...calls, [END]] } } }));
  const answers = (): { isError: boolean; text: string }[] =>
    (existsSync(mcpLog) ? readFileSync(mcpLog, "utf8") : "")
      .split("\n")
      .filter(Boolean)
      .map((l) => {
        const a = (JSON.parse(l) as { answer?: { result?: { isError?: boolean; content?: { text?: string }[] } } }).answer?.result;
        return { isError: Boolean(a?.isError), text: a?.content?.map((c) => c.text ?? "").join("") ?? "" };
      });
  try {
    await withApp(
      {
        name: "orchestrator-permits",
        report: true,
        fakes: ["claude", "goose", "cor-vex"],
        env: { FAKE_ACP_SCENARIO: scenario, FAKE_ACP_MCP_LOG: mcpLog, FAKE_CLAUDE_SCENARIO: claudeScenario },
        data: { "orchestrator.json": JSON.stringify({ v: 1, events: [], outbox: [], receipts: {}, rules: { allowWithout: [api] } }) },
      },
      async (app) => {
        type Line = { argv?: string[]; cwd?: string; mcp?: string; direct?: boolean; answer?: { result?: { isError?: boolean; content?: { text?: string }[] } } | null };
        const claudeLog = () => (existsSync(join(app.root, "claude-log.jsonl")) ? readFileSync(join(app.root, "claude-log.jsonl"), "utf8") : "").split("\n").filter(Boolean).map((l) => JSON.parse(l) as Line);
        const cwds = () => claudeLog().flatMap((l) => (typeof l.cwd === "string" ? [l.cwd] : []));
        const direct = () => claudeLog().filter((l) => l.direct === true);
        const textOf = (a: Line["answer"]) => ({ isError: Boolean(a?.result?.isError), text: a?.result?.content?.map((c) => c.text ?? "").join("") ?? "" });
        const emits = () => app.report().filter((l) => l.kind === "emit") as { event: string; payload: { event?: { type?: string; tool?: string } } }[];
        const gateCards = (tool: string) => emits().filter((e) => e.event === "agent-event" && e.payload?.event?.type === "needs_permission" && e.payload.event.tool === tool).length;
        const answerCard = async (title: string, allow: boolean) => {
          await openOrchestrator(app);
          await app.waitForText("[data-testid=orch-card-approval]", title, 60_000);
          await app.click(`[data-testid=orch-card-approval] .card-actions button${allow ? ".primary" : ":not(.primary)"}`);
          await app.waitFor(`the card "${title}" to go`, async () => !(await cardTitles(app)).some((t) => t.includes(title)) || null);
        };

        await openOrchestrator(app);
        // An asking Claude Code conversation, whose first message makes a process of it call a close.
        acting("cloud_close_session", { session: "api" });
        await startConversation(app, "Careful", "claude", true);
        await app.waitFor("Careful's command line", () => claudeLog().some((l) => l.argv?.some((a) => a.includes("queen-mcp"))) || null, 60_000);
        // A conversation that does not ask: in the turn a message starts, it closes Here.
        acp([call("cloud_close_session", { session: "Here" })]);
        await startConversation(app, "Loose", "goose", false);
        acp([
          call("cloud_start_session", { name: "Secret", cwd: secret, prompt: "first" }),
          call("cloud_rename_session", { session: "Secret", name: "api" }),
          call("cloud_start_session", { name: "ByName", cwd: "api", prompt: "first" }),
          call("cloud_start_session", { name: "Far", cwd: api, host: "build", prompt: "first" }),
          call("cloud_start_session", { name: "Here", cwd: api, host: "this computer", prompt: "first" }),
          call("cloud_conversation_message", { conversation: "Loose", text: "close Here" }),
        ]);
        await startConversation(app, "Asks", "goose", true);
        let n = 0;
        const next = async (text: string) => {
          // A start may bring its session's tab forward: the person goes back.
          await openOrchestrator(app);
          await app.type("[data-testid=orch-conv-Asks] [data-testid=orch-conv-input]", text + Key.Enter);
          n += 1;
          const nth = n;
          return { answer: () => answerOf(app, `answer ${nth}`, () => answers()[nth - 1]) };
        };

        // The person's own session of the secret folder (the start there asks).
        plain();
        let step = await next("start Secret");
        await answerCard("wants to start a session", true);
        const secretStart = JSON.parse((await step.answer()).text) as { started: boolean; name: string; key: string };
        expect(secretStart).toMatchObject({ started: true, name: "Secret" });
        const secretKey = secretStart.key;
        await app.waitFor("Secret to run", () => cwds().includes(secret) || null, 60_000);
        // Renamed "api", which needs no card.
        step = await next("rename Secret");
        expect(JSON.parse((await step.answer()).text)).toMatchObject({ name: "api" });
        await app.waitFor("the row to show the new name", async () => (await app.texts(`[data-testid=session-row-${secretKey}]`)).some((t) => t.includes("api")) || null);

        // Started by the name "api": allowed without a card, in the allowed
        // folder. Once its close is answered, Claude Code asks the person
        // about a command, and waits.
        const asking = { out: { type: "control_request", request_id: "perm-r1", request: { subtype: "can_use_tool", tool_name: "Bash", input: { command: "ls -la" } } } };
        claude([turn[0], { mcp_call: { tool: "cloud_close_session", arguments: { session: "api" }, direct: true } }, turn[1], asking, { expect: { type: "control_response", "response.request_id": "perm-r1" }, timeout: 300 }, turn[2], ...turn]);
        step = await next("start by the name");
        expect(JSON.parse((await step.answer()).text)).toMatchObject({ started: true, name: "ByName" });
        expect(gateCards("cloud_start_session")).toBe(1);
        await app.waitFor("ByName to run", () => cwds().includes(api) || null, 60_000);
        expect(cwds().filter((c) => c === secret)).toHaveLength(1);

        // ByName, a worker the asking conversation started, closes the renamed
        // session: the page's card, and nothing before the answer.
        await openOrchestrator(app);
        await app.waitForText("[data-testid=orch-card-approval]", "ByName wants to close a session", 60_000);
        expect(await rowOf(app, secretKey)).toBe(true);
        expect(direct()).toEqual([]);
        await answerCard("ByName wants to close a session", false);
        const workerTry = await app.waitFor("ByName's close", () => direct()[0], 60_000);
        expect(textOf(workerTry.answer)).toEqual({ isError: true, text: "The person declined this action." });
        expect(await rowOf(app, secretKey)).toBe(true);

        // The allowed folder's path on another host: the gate's card. The page
        // loads anew while it and Claude Code's question are open; both come
        // back and are answered then.
        const question = async () => {
          if (!(await app.find(".inbox"))) await app.click("[data-testid=needs-button]");
          return app.waitFor("Claude Code's question in the inbox", () =>
            app.execute<number>("return [...document.querySelectorAll('.inbox ul > li')].findIndex((li) => li.classList.contains('permission') && li.textContent.includes('Bash')) + 1;").then((i) => i || null), 60_000);
        };
        await question();
        step = await next("start far away");
        await openOrchestrator(app);
        await app.waitForText("[data-testid=orch-card-approval]", "wants to start a session", 60_000);
        expect(gateCards("cloud_start_session")).toBe(2);
        const responses = () => claudeLog().filter((l) => typeof (l as { in?: string }).in === "string" && (l as { in: string }).in.includes("perm-r1"));
        expect(responses()).toEqual([]);
        await app.execute("window.__beforeReload = true; setTimeout(() => location.reload(), 0);");
        await app.waitFor("the page loaded anew", () => app.execute<boolean>("return !window.__beforeReload && document.documentElement.dataset.views === 'started'").catch(() => false).then((v) => v || null), 60_000);
        await openOrchestrator(app);
        await answerCard("wants to start a session", false);
        expect(await step.answer()).toEqual({ isError: true, text: "The person declined this action." });
        expect(await rowsShowing(app, "Far")).toEqual([]);
        // Claude Code's question, from the inbox to the chat's card: allowed, its answer reaches ByName.
        await app.click(`.inbox ul > li:nth-child(${await question()}) .need-open`);
        await app.waitForText("[data-testid=permission-card]", "Bash");
        await app.click("[data-testid=permission-card] .card-actions button:nth-child(1)");
        const response = await app.waitFor("ByName to get the answer", () => responses()[0], 60_000);
        expect(JSON.parse((response as { in: string }).in)).toMatchObject({ type: "control_response", response: { request_id: "perm-r1", response: { behavior: "allow" } } });

        // This computer by another of its names: the allowed folder, no card.
        plain();
        step = await next("start here");
        const hereStart = JSON.parse((await step.answer()).text) as { started: boolean; name: string; key: string };
        expect(hereStart).toMatchObject({ started: true, name: "Here" });
        expect(gateCards("cloud_start_session")).toBe(2);
        await app.waitFor("Here in the sidebar", () => rowOf(app, hereStart.key).then((v) => v || null));

        // A message to the conversation that does not ask: its turn's close
        // waits for the page's card; Here runs on until Allow.
        step = await next("tell Loose");
        expect(JSON.parse((await step.answer()).text)).toMatchObject({ sent: true, conversation: "Loose" });
        await openOrchestrator(app);
        await app.waitForText("[data-testid=orch-card-approval]", "Loose wants to close a session", 60_000);
        expect(answers()).toHaveLength(n);
        expect(await rowOf(app, hereStart.key)).toBe(true);
        await answerCard("Loose wants to close a session", true);
        const closed = await app.waitFor("Loose's close", () => answers()[n], 60_000);
        expect(JSON.parse(closed.text)).toMatchObject({ closed: "Here" });
        await app.waitFor("Here to leave the sidebar", async () => !(await rowOf(app, hereStart.key)) || null);

        // The asking Claude Code conversation: its process's own call, which
        // Claude Code never asked about, meets the workspace's card naming it.
        await openOrchestrator(app);
        await app.type("[data-testid=orch-conv-Careful] [data-testid=orch-conv-input]", "close it" + Key.Enter);
        await app.waitFor("the card of Careful's close", async () => (await app.texts("[data-testid=orch-card-approval] [data-testid=card-row]")).includes("api") || null, 60_000);
        expect((await cardTitles(app)).some((t) => t.includes("Careful wants to close a session"))).toBe(true);
        expect(direct()).toHaveLength(1);
        expect(await rowOf(app, secretKey)).toBe(true);
        await answerCard("Careful wants to close a session", false);
        const refused = await app.waitFor("Careful's process's call", () => direct()[1], 60_000);
        expect(textOf(refused.answer)).toEqual({ isError: true, text: "The person declined this action." });
        expect(await rowOf(app, secretKey)).toBe(true);
        await app.screenshot("permits");
      },
    );
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
