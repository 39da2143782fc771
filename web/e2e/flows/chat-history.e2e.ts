// A resumed Claude Code conversation shows its history from the transcript
// (a fixture in the private HOME, with more in it than a fake's turns), and
// the files it wrote are listed beside it, each readable in place; its
// model, context size and the question it left open show with it. A live
// chat whose page's web process dies shows its two turns again, read from
// the transcript the fake keeps as Claude Code does.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";
import { killPageAndSee, newSession } from "../harness/page";

// A screenshot shows the last painted frame: on a loaded machine that can
// lag the page, so each waits for two frames to be painted first.
const painted = (app: App) => app.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)))");

const ID = "5b0c6d1e-2f3a-4b5c-8d9e-0a1b2c3d4e5f";

function transcript(home: string): string {
  const file = join(home, "notes.txt");
  const lines = [
    { type: "user", uuid: "u1", timestamp: "2026-12-19T08:00:00Z", message: { role: "user", content: "Write the notes" } },
    {
      type: "assistant",
      uuid: "a1",
      timestamp: "2026-12-19T08:00:02Z",
      message: {
        model: "claude-x",
        content: [
          { type: "text", text: "Writing **the notes** now." },
          { type: "tool_use", id: "toolu_1", name: "Write", input: { file_path: file, content: "one\ntwo\n" } },
        ],
      },
    },
    { type: "user", uuid: "u2", timestamp: "2026-12-19T08:00:03Z", message: { role: "user", content: [{ type: "tool_result", tool_use_id: "toolu_1", content: "File created" }] } },
    {
      type: "assistant",
      uuid: "a2",
      timestamp: "2026-12-19T08:00:04Z",
      message: { model: "claude-x", usage: { input_tokens: 12, cache_read_input_tokens: 48_000, cache_creation_input_tokens: 201 }, content: [{ type: "text", text: "The notes are written." }] },
    },
    {
      type: "assistant",
      uuid: "a3",
      timestamp: "2026-12-19T08:00:05Z",
      message: {
        model: "claude-x",
        content: [{ type: "tool_use", id: "toolu_2", name: "AskUserQuestion", input: { questions: [{ question: "Add a third line?", header: "Notes", multiSelect: false, options: [{ label: "Yes" }, { label: "No" }] }] } }],
      },
    },
  ];
  return lines.map((l) => JSON.stringify(l)).join("\n") + "\n";
}

test("a resumed conversation shows its transcript and the files it wrote", () =>
  withApp({ name: "chat-history", fakes: ["claude", "cor-vex"], env: { SHELL: "/bin/bash" } }, async (app) => {
    writeFileSync(join(app.home, "notes.txt"), "one\ntwo\n");
    // Any project folder of Claude Code's will do: the id finds the file.
    mkdirSync(join(app.home, ".claude", "projects", "elsewhere"), { recursive: true });
    writeFileSync(join(app.home, ".claude", "projects", "elsewhere", `${ID}.jsonl`), transcript(app.home));
    writeFileSync(join(app.root, "claude-scenario.json"), JSON.stringify({ stream: { steps: [] } }));

    await newSession(app, { agent: "Claude Code", folder: app.home, shownAs: "chat", resume: ID });
    await app.waitForElement("[data-testid=chat]");

    await app.waitForText("[data-testid=chat-user]", "Write the notes");
    await app.waitForText("[data-testid=chat-answer] strong", "the notes");
    await app.waitForText("[data-testid=chat-step] .step-summary", "notes.txt");
    await app.waitForText("[data-testid=chat-answer]", "The notes are written.");
    await app.waitForText("[data-testid=chat-model]", "claude-x");
    expect(await app.texts("[data-testid=chat-context]")).toEqual(["48.2k tokens of context"]);
    expect(await app.texts("[data-testid=chat-open-question] strong")).toEqual(["Add a third line?"]);
    expect(await app.texts("[data-testid=chat-open-question] li")).toEqual(["Yes", "No"]);

    await app.click("button[aria-pressed]");
    await app.waitForText(".side-transcript", "Show the file");
    await app.waitForText("[data-testid=artifacts]", "notes.txt");
    await app.click("[data-testid=artifacts] li button");
    await app.waitForText(".side-view pre", "one\ntwo");
    await painted(app);
    await app.screenshot("history");
    expect(await app.texts("[data-testid=chat-user]")).toEqual(["Write the notes"]);
  }));

async function send(app: App, text: string): Promise<void> {
  await app.click("[data-testid=chat-input]");
  await app.type("[data-testid=chat-input]", text);
  await app.type("[data-testid=chat-input]", Key.Enter);
}

const said = (text: string) => ({ out: { type: "assistant", session_id: "$session", message: { role: "assistant", content: [{ type: "text", text }] } } });
const done = { out: { type: "result", subtype: "success", is_error: false, stop_reason: "end_turn", session_id: "$session" } };
const prompt = (text: string) => ({ expect: { type: "user", "message.content": text }, timeout: 90 });

test("a live chat shows both turns again after its page's web process dies", () =>
  withApp(
    {
      name: "chat-history-reload",
      fakes: ["claude", "cor-vex"],
      env: { SHELL: "/bin/bash" },
      report: true,
      a11y: true,
      scenarios: { claude: { stream: { steps: [prompt("First question"), said("First answer here."), done, prompt("Second question"), said("Second answer here."), done] } } },
    },
    async (app) => {
      await newSession(app, { agent: "Claude Code", folder: app.home, shownAs: "chat" });
      await app.waitForElement("[data-testid=chat]");
      await send(app, "First question");
      await app.waitForText("[data-testid=chat-answer]", "First answer here.");
      await app.waitForText("[data-testid=chat-state]", "idle");
      await send(app, "Second question");
      await app.waitForText("[data-testid=chat-answer]", "Second answer here.");
      await app.waitForText("[data-testid=chat-state]", "idle");

      const turns = ["First question", "First answer here.", "Second question", "Second answer here."];
      const shown = await killPageAndSee(app, turns);
      // Each message once, as its own paragraph: the past is not drawn twice.
      expect(turns.map((t) => shown.filter((s) => s === t).length)).toEqual([1, 1, 1, 1]);
    },
  ));
