// Turn review from a chat, in the real window with real git: the shared fake
// ACP agent edits three files through fs/write_text_file in one turn; the
// turn's pill under the chat opens its review; one file is accepted, one
// rejected with the agent told (its next prompt names the file), the
// rejection undone, the rest accepted at once.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, withApp } from "../harness/app";
import { newSession } from "../harness/page";

const GIT = ["-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid"];
const painted = (app: App) => app.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)))");

function gitRepo(): string {
  const repo = join(mkdtempSync(join(tmpdir(), "corvex-e2e-")), "repo");
  execFileSync("git", ["init", "-q", "-b", "main", repo]);
  for (const f of ["a.txt", "b.txt", "c.txt"]) writeFileSync(join(repo, f), `${f} one\n`);
  execFileSync("git", ["-C", repo, ...GIT, "add", "."]);
  execFileSync("git", ["-C", repo, ...GIT, "commit", "-qm", "first"]);
  return repo;
}

const update = (u: object) => ({ send: { jsonrpc: "2.0", method: "session/update", params: { sessionId: "sess-1", update: u } } });

// One tool call per file, each written through the client.
function edits(repo: string) {
  return [
    ["a.txt", "a.txt two\n"],
    ["b.txt", "b.txt two\n"],
    ["d.txt", "new file\n"],
  ].flatMap(([name, content], k) => {
    const path = join(repo, name!);
    const call = `call-${k}`;
    return [
      update({ sessionUpdate: "tool_call", toolCallId: call, title: `Write ${name}`, kind: "edit", status: "in_progress", rawInput: { path } }),
      { send: { jsonrpc: "2.0", id: 20 + k, method: "fs/write_text_file", params: { sessionId: "sess-1", path, content } } },
      { await_reply: 20 + k },
      update({ sessionUpdate: "tool_call_update", toolCallId: call, status: "completed", content: [{ type: "diff", path, oldText: null, newText: content }] }),
    ];
  });
}

const own = mkdtempSync(join(tmpdir(), "corvex-e2e-acp-"));
const scenarioFile = join(own, "scenario.json");
const logFile = join(own, "log.jsonl");

test("a chat's turn pill opens its review: accept, reject with the agent told, undo, accept all", () =>
  withApp(
    {
      name: "review-chat",
      fakes: ["cor-vex"],
      programs: { gemini: join(paths().source, "tests", "fakes", "acp-agent") },
      env: { SHELL: "/bin/bash", FAKE_ACP_SCENARIO: scenarioFile, FAKE_ACP_LOG: logFile },
    },
    async (app) => {
      const repo = gitRepo();
      writeFileSync(
        scenarioFile,
        JSON.stringify({
          on: {
            "session/prompt": {
              calls: [
                [...edits(repo), update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Edited the files." } }), { reply: { stopReason: "end_turn" } }],
                [update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Understood." } }), { reply: { stopReason: "end_turn" } }],
              ],
            },
          },
        }),
      );
      await newSession(app, { agent: /gemini/i, folder: repo, facts: "Git repository on main" });
      await app.waitForElement("[data-testid=chat]", 60_000);

      await app.click("[data-testid=chat-input]");
      await app.type("[data-testid=chat-input]", "Edit the three files");
      await app.type("[data-testid=chat-input]", Key.Enter);
      await app.waitForText("[data-testid=chat-answer]", "Edited the files.");
      await app.waitFor("the files written", () => readFileSync(join(repo, "b.txt"), "utf8") === "b.txt two\n");
      // An ACP agent's conversation cannot be forked: its messages offer no Fork.
      expect(await app.texts("[data-testid=chat-user]")).toEqual(["Edit the three files"]);
      expect(await app.findAll("[data-testid=fork-message]")).toHaveLength(0);

      // The turn's pill: its files and lines.
      const pill = await app.waitForText("[data-testid=turn-pills] [data-turn='1']", "3 files");
      expect(pill).toMatch(/\+3\s*−2/);
      // The turn's end line names the files it touched, each to its review.
      await app.waitForText("[data-testid=chat-turn-end] [data-testid=turn-files]", "Review turn 1");
      expect((await app.texts("[data-testid=turn-files] button[data-path]")).sort()).toEqual(["a.txt", "b.txt", "d.txt"]);
      await painted(app);
      await app.screenshot("pill");
      await app.click("[data-testid=turn-pills] [data-turn='1']");
      await app.waitForText(".turn-pills .pill.active", "Turn 1");
      await app.waitFor("three changed files", async () => (await app.texts(".review-files .file .path")).length === 3);

      await app.click(".review-files .file[data-path='a.txt']");
      await app.waitForText(".file-head .path", "a.txt");
      await app.click("[data-testid=accept]");
      await app.waitForText(".review-files .file[data-path='a.txt'] .badge.accepted", "accepted");

      // "Tell the agent" is on: the rejection goes to the agent as its next prompt.
      await app.click(".review-files .file[data-path='b.txt']");
      await app.waitForText(".file-head .path", "b.txt");
      await app.click("[data-testid=reject]");
      await app.waitForText(".review-files .file[data-path='b.txt'] .badge.rejected", "rejected");
      expect(readFileSync(join(repo, "b.txt"), "utf8")).toBe("b.txt one\n");
      const told = await app.waitFor("the agent told", () => {
        const prompts = readFileSync(logFile, "utf8")
          .split("\n")
          .filter((l) => l.includes('"session/prompt"'))
          .map((l) => JSON.stringify(JSON.parse(l).params?.prompt ?? ""));
        return prompts.length >= 2 ? prompts[1] : null;
      });
      expect(told).toContain("I rejected your changes to this file from turn 1");
      expect(told).toContain("b.txt");
      expect(told).not.toContain("a.txt");

      await app.click(".review-files .file[data-path='b.txt']");
      await app.waitForText(".file-head .path", "b.txt");
      await app.click("[data-testid=undo]");
      await app.waitFor("b.txt undecided again", async () => (await app.find(".review-files .file[data-path='b.txt'] .badge.rejected")) === null);
      expect(readFileSync(join(repo, "b.txt"), "utf8")).toBe("b.txt two\n");

      await app.click("[data-testid=accept-all]");
      await app.waitFor("every file accepted", async () => (await app.findAll(".review-files .badge.accepted")).length === 3);
      expect(readFileSync(join(repo, "d.txt"), "utf8")).toBe("new file\n");
      await painted(app);
      await app.screenshot("accepted");

      // Back in the chat, a file of the turn's end line opens the review at it.
      await app.execute(`Array.from(document.querySelectorAll('.tabbar .tab-title')).find((b) => !b.textContent.startsWith('Review')).click();`);
      await app.waitForElement("[data-testid=turn-files] button[data-path='d.txt']");
      await painted(app);
      await app.screenshot("turn-line");
      await app.click("[data-testid=turn-files] button[data-path='d.txt']");
      await app.waitForText(".file-head .path", "d.txt");
      rmSync(join(repo, ".."), { recursive: true, force: true });
    },
  ).finally(() => rmSync(own, { recursive: true, force: true })));
