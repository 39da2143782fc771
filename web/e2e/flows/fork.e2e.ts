// Forking a Claude Code conversation at a checkpoint in the real window: a
// resumed chat in a git folder has two points, each before one of the
// person's prompts (the fake writes no transcript, so this one is a fixture
// stamped around the points). Forking at the second point writes a copy that
// ends before that prompt and starts a new session resuming the copy; the
// original transcript is untouched.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";
import { newSession, palette } from "../harness/page";

const ID = "7c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5";
const GIT = ["-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid"];

// The folders the flows made, removed once they have run.
const made: string[] = [];
afterAll(() => {
  for (const top of made) rmSync(top, { recursive: true, force: true });
});

function repo(): string {
  const top = mkdtempSync(join(tmpdir(), "corvex-e2e-"));
  made.push(top);
  const dir = join(top, "repo");
  execFileSync("git", ["init", "-q", "-b", "main", dir]);
  writeFileSync(join(dir, "a.txt"), "one\n");
  execFileSync("git", ["-C", dir, ...GIT, "add", "."]);
  execFileSync("git", ["-C", dir, ...GIT, "commit", "-qm", "first"]);
  return dir;
}

const iso = (ms: number) => new Date(ms).toISOString();

// As in a chat: each point is kept just before its prompt is sent.
function transcript(at1: number, at2: number): string {
  const lines = [
    { type: "user", uuid: "u1", sessionId: ID, timestamp: iso(at1 + 1), message: { role: "user", content: "Write the first version" } },
    { type: "assistant", uuid: "a1", sessionId: ID, timestamp: iso(at1 + 2), message: { model: "claude-x", content: [{ type: "text", text: "First version written." }] } },
    { type: "user", uuid: "u2", sessionId: ID, timestamp: iso(at2 + 1), message: { role: "user", content: "Now rewrite it all in a different style" } },
    { type: "assistant", uuid: "a2", sessionId: ID, timestamp: iso(at2 + 2), message: { model: "claude-x", content: [{ type: "text", text: "Rewritten." }] } },
  ];
  return lines.map((l) => JSON.stringify(l)).join("\n") + "\n";
}

const rows = (app: App) => app.execute<string[]>("return Array.from(document.querySelectorAll('[data-testid^=session-row-]'), (e) => e.dataset.testid.replace('session-row-', ''))");

// The forked session's run: it resumes a copy of its own, holding the
// conversation before the message only.
async function forkedCopy(app: App, projects: string): Promise<{ id: string; entries: Record<string, unknown>[] }> {
  const runs = await app.waitFor("the second claude run", () => {
    const argvs = app.fakeLog("claude").filter((e) => Array.isArray(e.argv)).map((e) => e.argv as string[]);
    return argvs.length >= 2 ? argvs : null;
  });
  const argv = runs[runs.length - 1]!;
  const id = argv[argv.indexOf("--resume") + 1]!;
  expect(id).toMatch(/^[0-9a-f-]{36}$/);
  expect(id).not.toBe(ID);
  const entries = readFileSync(join(projects, `${id}.jsonl`), "utf8").trim().split("\n").map((l) => JSON.parse(l) as Record<string, unknown>);
  expect(entries.map((e) => e.uuid)).toEqual(["u1", "a1"]);
  return { id, entries };
}

// A resumed Claude Code chat whose transcript is already written: its
// messages come from that transcript, each with its stamp.
async function resumedChat(app: App, dir: string, transcriptText: string): Promise<{ id: string; projects: string }> {
  const projects = join(app.home, ".claude", "projects", "fork-fixture");
  mkdirSync(projects, { recursive: true });
  writeFileSync(join(projects, `${ID}.jsonl`), transcriptText);
  await newSession(app, { agent: "Claude Code", folder: dir, shownAs: "chat", resume: ID });
  await app.waitForElement("[data-testid=chat]");
  const [id] = await rows(app);
  expect(id).toBeTruthy();
  return { id: id!, projects };
}

test("a message of the chat forks the conversation before it and opens the new session", () =>
  withApp({ name: "fork-message", fakes: ["claude", "cor-vex"], env: { SHELL: "/bin/bash" }, scenarios: { claude: { stream: { steps: [] } } } }, async (app) => {
    const dir = repo();
    const now = Date.now() - 120_000;
    const original = transcript(now, now + 60_000);
    const { id, projects } = await resumedChat(app, dir, original);
    const chat = `[data-testid=chat][data-session='${id}']`;
    await app.waitForText(`${chat} [data-testid=chat-user]`, "Now rewrite it all");
    expect(await app.texts(`${chat} [data-testid=chat-user]`)).toEqual(["Write the first version", "Now rewrite it all in a different style"]);
    // Each message has its Fork, out of sight until the message is hovered or focused.
    const forks = `${chat} .chat-user [data-testid=fork-message]`;
    await app.waitFor("a Fork on each message", async () => (await app.findAll(forks)).length === 2);
    const opacity = (k: number) => app.execute<string>(`return getComputedStyle(document.querySelectorAll(arguments[0])[arguments[1]].parentElement).opacity`, [forks, k]);
    expect(await opacity(1)).toBe("0");
    // From the keyboard: focused, it shows, and Enter presses it.
    await app.execute(`document.querySelectorAll(arguments[0])[1].focus()`, [forks]);
    expect(await opacity(1)).toBe("1");
    await app.screenshot("message-fork-focused");
    await app.keys(Key.Enter);
    await app.waitForText(".modal h2", "Fork the conversation before this message?");
    await app.waitForText(".modal", "Now rewrite it all in a different style");
    await app.click(".modal-actions button:last-child");

    await app.waitForText(".toast", "Forked: the new session goes on from 2 messages");
    const fresh = await app.waitFor("the new session's row", async () => (await rows(app)).find((r) => r !== id));
    await forkedCopy(app, projects);
    expect(readFileSync(join(projects, `${ID}.jsonl`), "utf8")).toBe(original);
    // The new session is the one shown, with the conversation before that message only.
    await app.waitForText(`[data-testid=chat][data-session='${fresh}'] [data-testid=chat-answer]`, "First version written.");
    expect(await app.texts(`[data-testid=chat][data-session='${fresh}'] [data-testid=chat-user]`)).toEqual(["Write the first version"]);
    expect(await app.execute<boolean>(`return !!document.querySelector("[data-testid=chat][data-session='${fresh}']").offsetParent`)).toBe(true);
    await app.screenshot("message-forked");
  }));

test("forking the conversation at a checkpoint resumes a copy cut before that prompt", () =>
  withApp({ name: "fork", fakes: ["claude", "cor-vex"], env: { SHELL: "/bin/bash" }, scenarios: { claude: { stream: { steps: [] } } } }, async (app) => {
    const dir = repo();
    await newSession(app, { agent: "Claude Code", folder: dir, shownAs: "chat", resume: ID });
    await app.waitForElement("[data-testid=chat]");
    const [id] = await rows(app);
    expect(id).toBeTruthy();

    // Two turns, each with its point kept first.
    await app.invokeInPage("review_mark", { id, cwd: dir, phase: "start" });
    writeFileSync(join(dir, "a.txt"), "first version\n");
    await app.invokeInPage("review_mark", { id, cwd: dir, phase: "end" });
    await app.invokeInPage("review_mark", { id, cwd: dir, phase: "start" });
    writeFileSync(join(dir, "a.txt"), "rewritten\n");
    await app.invokeInPage("review_mark", { id, cwd: dir, phase: "end" });
    const points = await app.invokeInPage<{ n: number; at: number }[]>("rewind_points", { id });
    expect(points).toHaveLength(2);
    const projects = join(app.home, ".claude", "projects", "fork-fixture");
    mkdirSync(projects, { recursive: true });
    const original = transcript(points[0]!.at, points[1]!.at);
    writeFileSync(join(projects, `${ID}.jsonl`), original);

    await palette(app, "Checkpoints of this session");
    await app.waitForElement(`[data-testid=checkpoints] [data-point='${points[1]!.n}']`);
    // Each point names the prompt it came before; every prompt can be forked at.
    await app.waitForText(`[data-point='${points[1]!.n}'] .point-prompt`, "Now rewrite it all");
    await app.waitForText(`[data-point='${points[0]!.n}'] .point-prompt`, "Write the first version");
    expect(await app.texts("[data-testid=checkpoints] .file.prompt .path")).toEqual(["Now rewrite it all in a different style", "Write the first version"]);

    await app.click(`[data-point='${points[1]!.n}']`);
    await app.waitForText("[data-testid=checkpoints] .review-file", "Going back changes 1 file");
    await app.screenshot("point");
    await app.click("[data-testid=fork-point]");
    await app.waitForText(".modal h2", "Fork the conversation before this message?");
    await app.waitForText(".modal", "Now rewrite it all in a different style");
    await app.click(".modal-actions button:last-child");

    await app.waitForText("[data-testid=checkpoints] .scm-outcome.ok", "Forked: the new session goes on from 2 messages");
    const fresh = await app.waitFor("the new session's row", async () => (await rows(app)).find((r) => r !== id));
    // The new session resumes the copy, named by an id of its own.
    const copy = await forkedCopy(app, projects);
    expect(copy.entries.every((e) => e.sessionId === copy.id)).toBe(true);
    expect(readFileSync(join(projects, `${ID}.jsonl`), "utf8")).toBe(original);
    // The files are the fork's to keep: this folder is as the last turn left it.
    expect(readFileSync(join(dir, "a.txt"), "utf8")).toBe("rewritten\n");
    await app.waitForText(`[data-testid=session-row-${fresh}]`, "(fork)");
    // Its chat shows the copy: the conversation before the chosen prompt only.
    await app.waitForText(`[data-testid=chat][data-session='${fresh}'] [data-testid=chat-answer]`, "First version written.");
    expect(await app.texts(`[data-testid=chat][data-session='${fresh}'] [data-testid=chat-user]`)).toEqual(["Write the first version"]);
    await app.screenshot("forked");
    expect(existsSync(join(projects, `${ID}.jsonl`))).toBe(true);
  }));
