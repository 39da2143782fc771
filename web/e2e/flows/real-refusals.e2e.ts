// A model service that refuses the request (the stand-in answers 400 to
// every try), for each real agent of tests/peers: the chat says the refusal
// in words and once, never as the service's JSON, and the turn ends failed,
// though Codex passes the refusal on as its answer's text and ends the turn
// as if it had answered, Gemini CLI as the JSON body, and Claude Code says it
// twice.
import { expect, test } from "vitest";
import { Key, paths, withApp } from "../harness/app";
import { newSession } from "../harness/page";
import { claudeHome, codexHome, geminiHome, qwenHome, type RealPrograms, realPrograms, type Standin, type StandinApi, withStandin } from "../harness/real-agents";

const refused = "The stand-in refused this request.";

interface Agent {
  name: string;
  agent: string | RegExp;
  chat?: boolean; // Claude Code's headless chat
  api: StandinApi;
  programs: (p: RealPrograms) => Record<string, string>;
  home: (s: Standin) => Record<string, string>;
}

const agents: Agent[] = [
  { name: "claude", agent: "Claude Code", chat: true, api: "anthropic", programs: (p) => ({ claude: p.claude }), home: (s) => claudeHome(s) },
  { name: "qwen", agent: /qwen/i, api: "openai", programs: (p) => ({ qwen: p.qwen }), home: qwenHome },
  { name: "gemini", agent: /gemini/i, api: "gemini", programs: (p) => ({ gemini: p.gemini }), home: geminiHome },
  { name: "codex", agent: /codex/i, api: "responses", programs: (p) => ({ "codex-acp": p.codexAcp }), home: codexHome },
];

for (const a of agents) {
  test(`a refusal of the model service is said once, in words, and fails the turn (${a.name})`, () => {
    const programs = realPrograms(paths().source);
    return withStandin(`real-refusal-${a.name}`, async (standin) => {
      standin.script({ [a.api]: [{ error: { status: 400, type: "invalid_request_error", message: refused }, sticky: true }] });
      await withApp({ name: `real-refusal-${a.name}`, programs: a.programs(programs), home: a.home(standin), env: { SHELL: "/bin/bash" }, report: true }, async (app) => {
        await newSession(app, { agent: a.agent, folder: app.home, ...(a.chat ? { shownAs: "chat" as const } : {}) });
        await app.click("[data-testid=chat-input]");
        await app.type("[data-testid=chat-input]", "Fail now");
        await app.type("[data-testid=chat-input]", Key.Enter);
        const ended = () =>
          app
            .report()
            .filter((l) => l.kind === "emit" && l.event === "agent-event")
            .map((l) => (l.payload as { event: { type: string; message?: string; stop_reason?: string } }).event);
        await app.waitFor("the turn's end", () => ended().some((e) => e.type === "turn_end"), 90_000);
        await app.waitForText("[data-testid=chat-state]", "idle");
        const shown = await app.execute<string>("return document.querySelector('[data-testid=chat]').innerText");
        const errors = ended().filter((e) => e.type === "error");
        expect(
          {
            errors: errors.length,
            words: errors.every((e) => (e.message ?? "").includes(refused) && !(e.message ?? "").includes("{")),
            end: ended().find((e) => e.type === "turn_end")?.stop_reason,
            times: shown.split(refused).length - 1,
            json: shown.includes('{"'),
          },
          shown,
        ).toEqual({ errors: 1, words: true, end: "error", times: 1, json: false });
      });
    });
  });
}
