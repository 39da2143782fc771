// An ACP agent built on the public ACP SDK (tests/peers/acp-agent.mjs, real
// node) as a chat, run as "gemini": the first prompt (it carries the
// session's brief) is a turn that waits, and the person cancels it; the
// next, "work", streams its answer, asks twice (allowed, then rejected),
// reads and writes files through the fake companion and runs a terminal
// whose output shows in the running step.
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, withApp } from "../harness/app";
import { newSession } from "../harness/page";

const painted = (app: App) => app.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)))");

const peers = join(paths().source, "tests", "peers");
const own = mkdtempSync(join(tmpdir(), "corvex-e2e-peer-"));
const agent = join(own, "sdk-agent");

async function send(app: App, text: string): Promise<void> {
  await app.click("[data-testid=chat-input]");
  await app.type("[data-testid=chat-input]", text);
  await app.type("[data-testid=chat-input]", Key.Enter);
}

test("the public ACP SDK's agent as a chat: cancel, stream, two asks, files, a terminal", () => {
  // The peers are installed by `scripts/bootstrap test` (npm ci in tests/peers).
  expect(existsSync(join(peers, "node_modules", "@agentclientprotocol", "sdk")), "install tests/peers first").toBe(true);
  writeFileSync(agent, `#!/bin/sh\nexec node '${join(peers, "acp-agent.mjs")}'\n`);
  chmodSync(agent, 0o755);
  return withApp(
    { name: "chat-sdk-peer", fakes: ["cor-vex"], programs: { gemini: agent }, env: { SHELL: "/bin/bash" }, report: true },
    async (app) => {
      writeFileSync(join(app.home, "notes.txt"), "one\ntwo\n");
      await newSession(app, { agent: /gemini/i, folder: app.home });
      await app.waitForElement("[data-testid=chat]", 60_000);

      await send(app, "hello");
      await app.waitForText("[data-testid=chat-answer]", "Waiting");
      await app.click("[data-testid=chat-cancel]");
      await app.waitForText("[data-testid=chat-turn-end]", "Turn cancelled", 60_000);

      await send(app, "work");
      await app.waitForText("[data-testid=chat-answer]", "Reading the notes.");
      await app.waitForText("[data-testid=permission-card]", "Edit notes.txt");
      await app.click("[data-testid=permission-card] .card-head");
      await app.keys(Key.Enter);
      await app.waitForText("[data-testid=permission-card]", "Delete notes.txt");
      await app.click("[data-testid=permission-card] .card-head");
      await app.keys(Key.Escape);
      await app.waitForText("[data-testid=chat-turn-end]", "", 60_000);
      await app.waitFor("the turn to end", async () => (await app.texts("[data-testid=chat-state]"))[0] === "idle", 60_000);
      await app.waitFor("the upper-cased copy", () => existsSync(join(app.home, "out.txt")) && readFileSync(join(app.home, "out.txt"), "utf8") === "ONE\nTWO\n");
      // The terminal's output, under the step it ran in.
      await app.click("[data-testid=chat-step] summary");
      await app.waitForText("[data-testid=step-terminal]", "built ok");
      await painted(app);
      await app.screenshot("done");
      expect(await app.texts("[data-testid=permission-done]")).toEqual([
        expect.stringContaining("Allow"),
        expect.stringContaining("Deny"),
      ]);
    },
  ).finally(() => rmSync(own, { recursive: true, force: true }));
});
