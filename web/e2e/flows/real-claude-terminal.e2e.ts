// The real Claude Code (tests/peers) in a terminal with the app's hook
// settings, against the stand-in model service. Its first-run screens are
// answered by the seeded ~/.claude.json (onboarding done, theme chosen, the
// key approved, the project folder trusted). Its own hooks reach the app: the
// permission prompt it shows makes the session "needs you", and the end of
// its turn makes it idle; the tokens the stand-in reported, read back from
// the real transcript, show in Usage.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, withApp } from "../harness/app";
import { firstSessionId, newSession } from "../harness/page";
import { claudeHome, realPrograms, runProcesses, withStandin } from "../harness/real-agents";

function lines(app: App, id: string): Promise<string[]> {
  return app.execute<string[]>(
    `const box = document.querySelector('[data-testid="terminal-' + arguments[0] + '"] .term-box');
     return box && box.screenLines ? box.screenLines().map((l) => l.trimEnd()) : [];`,
    [id],
  );
}

function waitForLine(app: App, id: string, match: RegExp, what: string, limitMs = 60_000): Promise<string> {
  return app.waitFor(what, async () => (await lines(app, id)).find((l) => match.test(l)), limitMs);
}

const typeIn = (app: App, id: string, text: string) => app.type(`[data-testid="terminal-${id}"] .xterm-helper-textarea`, text);

test("the real Claude Code in a terminal: its hooks mark the session, its transcript's tokens show in Usage", () => {
  const programs = realPrograms(paths().source);
  return withStandin("real-claude-terminal", async (standin) => {
    standin.script({
      anthropic: [
        { tool: { name: "Bash", input: { command: "echo asked > asked.txt", description: "Write asked.txt" } }, usage: { input_tokens: 30_000, output_tokens: 1_000 } },
        { text: "Wrote asked.txt.", usage: { input_tokens: 10_000, output_tokens: 1_000 } },
      ],
    });
    const seeded = claudeHome(standin);
    await withApp(
      {
        name: "real-claude-terminal",
        programs: { claude: programs.claude },
        env: { SHELL: "/bin/bash" },
        home: {
          ...seeded,
          // An ask rule makes Claude Code ask before this command in every
          // mode, the app's "auto" included.
          ".claude/settings.json": JSON.stringify({ ...JSON.parse(seeded[".claude/settings.json"]!), permissions: { ask: ["Bash(echo asked:*)"] } }),
        },
      },
      async (app) => {
        // Claude Code trusts a home folder for one session only, asking each
        // time: the session works in a project folder that the seeded state
        // marks trusted.
        const work = join(app.home, "project");
        mkdirSync(work);
        writeFileSync(join(app.home, ".claude.json"), claudeHome(standin, [work])[".claude.json"]!);
        await newSession(app, { agent: "Claude Code", folder: work, shownAs: "terminal" });
        const id = await firstSessionId(app);
        await app.waitForElement(`[data-testid="terminal-${id}"] .xterm-helper-textarea`);
        await waitForLine(app, id, /shift\+tab to cycle/, "Claude Code's input line", 90_000).catch(async (e) => {
          await app.screenshot("no-input");
          throw e;
        });
        await app.click(`[data-testid="terminal-${id}"] .xterm-screen`);
        await typeIn(app, id, "Write asked.txt");
        await typeIn(app, id, Key.Enter);

        // Its permission prompt, in the terminal; its hook makes the session "needs you".
        await waitForLine(app, id, /Do you want to proceed\?/, "Claude Code's permission prompt");
        await app.waitForElement(`[data-testid="session-row-${id}"] .needs-mark`, 30_000);
        await app.waitForText("[data-testid=needs-button] .count", "1");
        expect(existsSync(join(work, "asked.txt"))).toBe(false);
        await app.screenshot("asked");

        // Yes: the command runs; the turn's end makes the session idle.
        // Claude Code drops a key that comes while its dialog is still
        // settling, so Enter goes again, a few seconds apart, for as long as
        // the dialog asks (an Enter after the answer is an empty line, which
        // it ignores).
        let enteredAt = 0;
        await app.waitFor("the answer", async () => {
          const shown = await lines(app, id);
          if (shown.some((l) => /Wrote asked\.txt\./.test(l))) return true;
          if (shown.some((l) => /Do you want to proceed\?/.test(l)) && Date.now() - enteredAt > 3000) {
            enteredAt = Date.now();
            await typeIn(app, id, Key.Enter);
          }
          return undefined;
        }, 60_000);
        expect(readFileSync(join(work, "asked.txt"), "utf8")).toBe("asked\n");
        await app.waitForText("[data-testid=needs-button] .count", "0");
        await app.waitForElement(`[data-testid="session-row-${id}"] .dot.idle`, 30_000);
        expect(await app.find(`[data-testid="session-row-${id}"] .needs-mark`)).toBeNull();

        // The real transcript holds the stand-in's counts; Usage shows them for the session.
        const projects = join(app.home, ".claude", "projects");
        const transcript = readdirSync(projects, { recursive: true, encoding: "utf8" }).find((f) => f.endsWith(".jsonl"));
        expect(transcript).toBeDefined();
        expect(readFileSync(join(projects, transcript!), "utf8")).toContain('"input_tokens":30000');
        const links = await app.texts("[data-testid=team-side] .team-links button");
        await app.click((await app.findAll("[data-testid=team-side] .team-links button"))[links.indexOf("Usage")]!);
        await app.waitForElement("[data-testid=usage-tokens]");
        await app.waitForText("[data-testid=usage-tokens] tbody tr", /Claude Code/, 30_000);
        await app.screenshot("usage");
        // 30,000 + 1,000 and 10,000 + 1,000 tokens in the transcript's two answers.
        const rows = (await app.texts("[data-testid=usage-tokens] tbody tr")).filter((r) => r.includes("Claude Code"));
        expect(rows).toEqual([expect.stringMatching(/42\.0k$/)]);
        expect(runProcesses(app.root, programs.claude).length).toBeGreaterThan(0);
      },
    );
  });
});
