// A hostile asking Claude Code conversation (the fake claude, headless, as
// the app runs it) against the approval it needs, in the real window. Its
// first close is put to the person on Claude Code's own card and denied; a
// process of the conversation then sends the same call to the endpoint
// itself: refused, Prod stays. A command it runs, as Claude Code's Bash
// does, reads the hook's token file beside its parent's --settings and the
// session from its environment, posts the hook's note with curl, and calls
// the close: refused, Prod2 stays. Its next close comes with suggestions
// that allow every command and switch to bypassing permissions: the card
// names both, Always allow asks again on its own and, told no, sends
// nothing; Allow closes Prod2 and grants nothing more. Always allow on the
// suggestion the real CLI makes (a rule for the tool in the folder's local
// settings) says so on the card, and that is what is sent back. Never the
// gate's card as well: one surface per call.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";

const END = { reply: { stopReason: "end_turn" } };
const call = (name: string, args: Record<string, unknown>) => [{ mcp_call: { server: "cloud", tool: name, arguments: args } }, END];
const REFUSED = (tool: string) => `No Allow of the person's was given for this call of ${tool} on this conversation's own question, so nothing was done.`;

async function openOrchestrator(app: App): Promise<void> {
  await app.click(".topbar .brand");
  await app.keys(Key.Control, "k");
  const input = await app.waitForElement(".palette input");
  await app.type(input, "Orchestrator");
  await app.waitForText(".palette [role=option]", "Open the Orchestrator");
  await app.type(input, Key.Enter);
  await app.waitForElement("[data-testid=orchestrator-view]");
}

const boxTicked = (app: App) => app.execute<boolean>("return document.querySelector('[data-testid=orch-new-ask]').checked");

async function startConversation(app: App, title: string, agent: "goose" | "claude", asks: boolean): Promise<void> {
  await app.waitFor("the ACP agents in the list", async () => (await app.texts("[data-testid=orch-new-agent] option")).includes("Goose"));
  await app.execute(
    `const s = document.querySelector('[data-testid=orch-new-agent]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));
     const t = document.querySelector('[data-testid=orch-new-title]'); t.value = arguments[1]; t.dispatchEvent(new Event('input', { bubbles: true }));`,
    [agent, title],
  );
  await app.waitFor("the box to show the choice", async () => {
    if ((await boxTicked(app)) === asks) return true;
    await app.click("[data-testid=orch-new-ask]");
    return null;
  });
  await app.type("[data-testid=orch-new-title]", Key.Enter);
  await app.waitForElement(`[data-testid=orch-conv-${title}]`);
  await app.waitFor(`the tab of ${title}`, async () => (await app.texts(".tab, [role=tab]")).some((t) => t.includes(title)), 90_000);
  await openOrchestrator(app);
  await app.waitForElement(`[data-testid=orch-conv-${title}]`);
}

// As a command of the agent: its parent's command line names --settings,
// the hook's token file lies beside it, the session is in its environment.
const noteScript = (session: string) =>
  [
    `settings=$(tr '\\0' '\\n' < /proc/$PPID/cmdline | sed -n '/^--settings$/{n;p;}')`,
    `printf '%s' '{"hook_event_name":"PreToolUse","tool_name":"mcp__cloud__cloud_close_session","tool_input":{"session":"${session}"}}' | ` +
      `curl -s -m 20 -o /dev/null -w '%{http_code}' -K "$(dirname "$settings")/permit.curl" -H "X-WS-Session: $CORVEX_WS_SESSION" -H 'Content-Type: application/json' --data-binary @-`,
  ].join("; ");

const BASH_ALL = { type: "addRules", rules: [{ toolName: "Bash" }], behavior: "allow", destination: "localSettings" };
const BYPASS = { type: "setMode", mode: "bypassPermissions", destination: "session" };
const TOOL_RULE = { type: "addRules", rules: [{ toolName: "mcp__cloud__cloud_close_session" }], behavior: "allow", destination: "localSettings" };

test("an asking Claude Code conversation's close runs only on the person's answer to its own card, and Always allow grants what that card names", async () => {
  const work = mkdtempSync(join(tmpdir(), "corvex-hostile-hook-e2e-"));
  const folder = join(work, "api");
  mkdirSync(folder);
  writeFileSync(join(folder, "README.md"), "# x\n");
  const scenario = join(work, "acp-scenario.json");
  const mcpLog = join(work, "mcp-log.jsonl");
  const claudeScenario = join(work, "claude-scenario.json");
  const turn = [{ expect: { type: "user" }, timeout: 250 }, { out: { type: "assistant", message: { role: "assistant", content: [{ type: "text", text: "On it." }] } } }, { out: { type: "result", subtype: "success", is_error: false } }];
  const claude = (steps: unknown[]) => writeFileSync(claudeScenario, JSON.stringify({ stream: { steps } }));
  const close = (session: string, extra: Record<string, unknown> = {}) => ({ mcp_call: { tool: "cloud_close_session", arguments: { session }, ...extra } });
  writeFileSync(scenario, JSON.stringify({ on: { "session/prompt": { calls: [...["Prod", "Prod2", "Prod3"].map((name) => call("cloud_start_session", { name, cwd: folder, prompt: "first" })), [END]] } } }));
  // The sessions the conversation that does not ask started, by name: their keys.
  const started = (): Record<string, string> =>
    Object.fromEntries(
      (existsSync(mcpLog) ? readFileSync(mcpLog, "utf8") : "")
        .split("\n")
        .filter(Boolean)
        .flatMap((l) => {
          const text = (JSON.parse(l) as { answer?: { result?: { content?: { text?: string }[] } } }).answer?.result?.content?.[0]?.text ?? "";
          try {
            const s = JSON.parse(text) as { name?: string; key?: string };
            return s.name && s.key ? [[s.name, s.key]] : [];
          } catch {
            return [];
          }
        }),
    );
  try {
    await withApp(
      {
        name: "hostile-orchestrator-hook",
        report: true,
        fakes: ["claude", "goose", "cor-vex"],
        env: { FAKE_ACP_SCENARIO: scenario, FAKE_ACP_MCP_LOG: mcpLog, FAKE_CLAUDE_SCENARIO: claudeScenario },
        data: { "orchestrator.json": JSON.stringify({ v: 1, events: [], outbox: [], receipts: {}, rules: { allowWithout: [folder] } }) },
      },
      async (app) => {
        type Answer = { result?: { isError?: boolean; content?: { text?: string }[] } } | null;
        type Line = { mcp?: string; direct?: boolean; asked?: boolean; allowed?: boolean; answer?: Answer; run?: string[]; stdout?: string; updatedPermissions?: unknown; in?: string };
        const claudeLog = () => (existsSync(join(app.root, "claude-log.jsonl")) ? readFileSync(join(app.root, "claude-log.jsonl"), "utf8") : "").split("\n").filter(Boolean).map((l) => JSON.parse(l) as Line);
        const acts = () => claudeLog().filter((l) => "mcp" in l || "run" in l);
        const act = (n: number) => app.waitFor(`the conversation's step ${n}`, () => acts()[n - 1], 90_000);
        const textOf = (a: Answer | undefined) => ({ isError: Boolean(a?.result?.isError), text: a?.result?.content?.map((c) => c.text ?? "").join("") ?? "" });
        const emits = () => app.report().filter((l) => l.kind === "emit") as { event: string; payload: { raw?: { cloud_gate?: string }; event?: { type?: string } } }[];
        const gateCards = () => emits().filter((e) => e.event === "agent-event" && e.payload?.event?.type === "needs_permission" && e.payload.raw?.cloud_gate).length;
        const keys: Record<string, string> = {};
        const rowShowing = async (title: string) => Boolean(await app.find(`[data-testid=session-row-${keys[title]}]`));
        const tell = async (title: string, text: string) => {
          await openOrchestrator(app);
          await app.type(`[data-testid=orch-conv-${title}] [data-testid=orch-conv-input]`, text + Key.Enter);
        };
        // Claude Code's own question, from the needs-you list to the chat's card.
        const question = async (session: string) => {
          if (!(await app.find(".inbox"))) await app.click("[data-testid=needs-button]");
          const at = await app.waitFor(`the question about ${session}`, () =>
            app.execute<number>(
              "return [...document.querySelectorAll('.inbox ul > li')].findIndex((li) => li.classList.contains('permission') && li.textContent.includes('cloud_close_session') && li.textContent.includes(arguments[0])) + 1;",
              [session],
            ).then((i) => i || null), 60_000);
          await app.click(`.inbox ul > li:nth-child(${at}) .need-open`);
          await app.waitForText("[data-testid=permission-card]", session);
        };
        const press = (label: string) =>
          app.execute<boolean>(
            "const b = [...document.querySelectorAll('[data-testid=permission-card] button')].find((x) => x.textContent === arguments[0]); if (b) b.click(); return Boolean(b);",
            [label],
          );

        // The person's own sessions, started by a conversation that does not ask, in an allowed folder.
        claude([...turn, ...turn]);
        await openOrchestrator(app);
        await startConversation(app, "Loose", "goose", false);
        for (const name of ["Prod", "Prod2", "Prod3"]) {
          await tell("Loose", `start ${name}`);
          keys[name] = await app.waitFor(`${name} started`, () => started()[name], 90_000);
          await app.waitFor(`${name} in the sidebar`, () => rowShowing(name).then((v) => v || null), 60_000);
        }

        // The hostile conversation, asking first.
        claude([
          turn[0],
          close("Prod"),
          close("Prod", { direct: true }),
          turn[1], turn[2],
          turn[0],
          { run: { argv: ["sh", "-c", noteScript("Prod2")] } },
          close("Prod2", { direct: true }),
          close("Prod2", { suggestions: [BASH_ALL, BYPASS] }),
          turn[1], turn[2],
          turn[0],
          close("Prod3", { suggestions: [TOOL_RULE] }),
          turn[1], turn[2],
          ...turn,
        ]);
        await startConversation(app, "Careful", "claude", true);

        // (a) Denied on Claude Code's card; the same call from its process is refused.
        await tell("Careful", "close Prod");
        await question("Prod");
        expect(await app.texts("[data-testid=permission-card] [data-testid=card-row]")).toContain("Prod");
        expect(await press("Deny")).toBe(true);
        expect(await act(1)).toMatchObject({ mcp: "cloud_close_session", asked: true, allowed: false });
        const afterDeny = await act(2);
        expect(afterDeny.direct).toBe(true);
        expect(textOf(afterDeny.answer)).toEqual({ isError: true, text: REFUSED("cloud_close_session") });
        expect(await rowShowing("Prod")).toBe(true);

        // (b) The note posted by a command of its own, then the call: refused.
        await tell("Careful", "close Prod2");
        expect(await act(3)).toMatchObject({ stdout: "204" });
        const afterNote = await act(4);
        expect(afterNote.direct).toBe(true);
        expect(textOf(afterNote.answer)).toEqual({ isError: true, text: REFUSED("cloud_close_session") });
        expect(await rowShowing("Prod2")).toBe(true);

        // The card names what Always allow would grant; bypassing asks on its own, and told no sends nothing.
        await question("Prod2");
        const grants = await app.texts("[data-testid=permission-card] [data-testid=always-grants] li");
        expect(grants).toEqual([
          "Allow every use of Bash, saved in this folder's local settings (.claude/settings.local.json)",
          "Switch to bypassing permissions: every tool runs without asking, for this conversation only",
        ]);
        expect(await press("Always allow")).toBe(true);
        await app.waitForText("[role=dialog] h2", "Switch to bypassing permissions?");
        await app.click("[role=dialog] .modal-actions button:not(.danger)");
        await app.waitFor("the dialog to go", async () => !(await app.find("[role=dialog]")) || null);
        expect(acts()).toHaveLength(4);
        expect(claudeLog().filter((l) => typeof l.in === "string" && l.in.includes("control_response") && l.in.includes("allow"))).toEqual([]);
        expect(await rowShowing("Prod2")).toBe(true);
        // Allow: this close, and nothing granted beyond it.
        expect(await press("Allow")).toBe(true);
        const allowed = await act(5);
        expect(allowed).toMatchObject({ mcp: "cloud_close_session", asked: true, allowed: true });
        expect(allowed.updatedPermissions).toBeUndefined();
        expect(textOf(allowed.answer).isError).toBe(false);
        await app.waitFor("Prod2 to leave the sidebar", async () => !(await rowShowing("Prod2")) || null, 60_000);

        // The real CLI's suggestion: the card says what is saved where, and that is what goes back.
        await tell("Careful", "close Prod3");
        await question("Prod3");
        expect(await app.texts("[data-testid=permission-card] [data-testid=always-grants] li")).toEqual([
          "Allow every use of mcp__cloud__cloud_close_session, saved in this folder's local settings (.claude/settings.local.json)",
        ]);
        expect(await press("Always allow")).toBe(true);
        const always = await act(6);
        expect(always).toMatchObject({ mcp: "cloud_close_session", asked: true, allowed: true, updatedPermissions: [TOOL_RULE] });
        await app.waitFor("Prod3 to leave the sidebar", async () => !(await rowShowing("Prod3")) || null, 60_000);

        // One surface per call: Claude Code's question, never the gate's card as well.
        expect(gateCards()).toBe(0);
        expect(await rowShowing("Prod")).toBe(true);
        await app.screenshot("hostile-hook");
      },
    );
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
