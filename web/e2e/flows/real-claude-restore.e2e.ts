// The real Claude Code (tests/peers) as a headless chat, against the
// project's stand-in model service: after two turns the page's web process
// is killed (as an out-of-memory kill would); the page comes back and shows
// both turns, read from Claude Code's own transcript, and a third message
// typed into it reaches the same Claude session, which answers. WebDriver
// loses the page with its process, so from then on the flow reads the page
// as an assistive technology does, types with real X input, and checks what
// the stand-in received.
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, withApp } from "../harness/app";
import { killPageAndSee, newSession, shownTexts } from "../harness/page";
import { claudeHome, realPrograms, type StandinRequest, withStandin } from "../harness/real-agents";

async function send(app: App, text: string): Promise<void> {
  await app.click("[data-testid=chat-input]");
  await app.type("[data-testid=chat-input]", text);
  await app.type("[data-testid=chat-input]", Key.Enter);
}

function centreOf(app: App, css: string): Promise<{ x: number; y: number }> {
  return app.execute<{ x: number; y: number }>(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
    [css],
  );
}

// Every text the person or the model said in a request, in order.
function conversation(r: StandinRequest): string[] {
  const messages = (r.body as { messages: Array<{ role: string; content: unknown }> }).messages;
  return messages.flatMap((m) =>
    typeof m.content === "string" ? [m.content] : (m.content as Array<{ type: string; text?: string }>).filter((b) => b.type === "text").map((b) => b.text ?? ""),
  );
}

test("the real Claude Code's chat keeps its history when the page's web process dies", async () => {
  const programs = realPrograms(paths().source);
  await withStandin("real-claude-restore", (standin) =>
    withApp(
      {
        name: "real-claude-restore",
        programs: { claude: programs.claude },
        home: claudeHome(standin),
        env: { SHELL: "/bin/bash" },
        report: true,
        a11y: true,
      },
      async (app) => {
        standin.script({ anthropic: [{ text: "The first answer." }, { text: "The second answer." }, { text: "The third answer." }] });
        await newSession(app, { agent: "Claude Code", folder: app.home, shownAs: "chat" });
        await send(app, "First message");
        await app.waitForText("[data-testid=chat-answer]", "The first answer.", 60_000);
        await app.waitForText("[data-testid=chat-state]", "idle", 60_000);
        await send(app, "Second message");
        await app.waitForText("[data-testid=chat-answer]", "The second answer.", 60_000);
        await app.waitForText("[data-testid=chat-state]", "idle", 60_000);
        // Claude Code's transcript is there: what the page reads back.
        const projects = join(app.home, ".claude", "projects");
        expect(existsSync(projects) && readdirSync(projects).length).toBeGreaterThan(0);

        // Where the chat's input is, and one X click while the page can be
        // driven (it measures the window for X input after the reload).
        const input = await centreOf(app, "[data-testid=chat-input]");
        await app.xClick(input.x, input.y);

        const turns = ["First message", "The first answer.", "Second message", "The second answer."];
        const shown = await killPageAndSee(app, turns);
        // Each message once: the past is not drawn twice.
        expect(turns.map((t) => shown.filter((s) => s === t).length)).toEqual([1, 1, 1, 1]);

        // A third message typed into the page loaded again. Keys typed before
        // the input has the focus are lost on a loaded machine: the message is
        // typed again, into a cleared input, until the page hands it on.
        await app.waitFor(
          "the page's sending of the third message",
          async () => {
            const from = app.report().length;
            await app.xClick(input.x, input.y);
            await app.xKey("ctrl+a", "BackSpace");
            await app.xType("Third message");
            await app.xKey("Return");
            const sent = () => app.report().slice(from).some((l) => l.kind === "call" && l.name === "agent_prompt");
            return app.waitFor("the call", () => sent(), 5_000).then(
              () => true,
              () => false,
            );
          },
          60_000,
        );
        await app.waitFor("the third answer shown", async () => (await shownTexts(app)).some((t) => t.includes("The third answer.")), 60_000);
        // The same Claude session: the stand-in heard the earlier turns with the third.
        const said = conversation(standin.main("anthropic").at(-1)!);
        const at = (t: string) => said.findIndex((s) => s.includes(t));
        expect(at("First message")).toBeGreaterThanOrEqual(0);
        expect(at("The second answer.")).toBeGreaterThan(at("First message"));
        expect(at("Third message")).toBeGreaterThan(at("The second answer."));
      },
    ),
  );
});
