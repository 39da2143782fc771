// What a person looks at beside a driven conversation, against the shared
// fakes: a recent Claude Code conversation picked in the new-session dialog
// and resumed as chat; the images it read shown through "cloudmedia:" (a
// secret-named one withheld); a turn whose edited file is linked from the
// touched files to that turn's review; the companion's statistics and
// activity; its long tool results opened whole; its saved context sessions
// and hand-off packages; a hand-over.
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { crc32, deflateSync } from "node:zlib";
import { expect, test } from "vitest";
import { type App, withApp } from "../harness/app";
import { fillNewSession } from "../harness/page";

const painted = (app: App) => app.executeAsync("requestAnimationFrame(() => requestAnimationFrame(() => arguments[0](true)))");

const ID = "6c1d7e2f-3a4b-4c5d-8e9f-0a1b2c3d4e5f";

// A small picture: a blue-to-orange gradient, enough to see in a screenshot.
function png(w: number, h: number): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body) >>> 0);
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) rows.set([40 + Math.round((200 * x) / w), 90, 220 - Math.round((180 * x) / w)], y * (w * 3 + 1) + 1 + x * 3);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

function transcript(proj: string): string {
  const at = (s: number) => `2026-12-19T08:00:${String(s).padStart(2, "0")}Z`;
  const base = { cwd: proj, sessionId: ID };
  const lines = [
    { ...base, type: "user", uuid: "u1", timestamp: at(0), message: { role: "user", content: "Look at the screenshots and write the notes" } },
    {
      ...base,
      type: "assistant",
      uuid: "a1",
      timestamp: at(2),
      message: {
        model: "claude-x",
        content: [
          { type: "text", text: "Reading both screenshots." },
          { type: "tool_use", id: "toolu_r1", name: "Read", input: { file_path: join(proj, "shot.png") } },
          { type: "tool_use", id: "toolu_r2", name: "Read", input: { file_path: join(proj, ".env.png") } },
        ],
      },
    },
    {
      ...base,
      type: "user",
      uuid: "u2",
      timestamp: at(3),
      message: {
        role: "user",
        content: [
          { type: "tool_result", tool_use_id: "toolu_r1", content: "[image]" },
          { type: "tool_result", tool_use_id: "toolu_r2", content: "[image]" },
        ],
      },
    },
    // A long failing run and a short result the companion archived: the two
    // notable results; a short plain one is not.
    {
      ...base,
      type: "assistant",
      uuid: "a1b",
      timestamp: at(3),
      message: {
        model: "claude-x",
        content: [
          { type: "tool_use", id: "toolu_b1", name: "Bash", input: { command: "npm test" } },
          { type: "tool_use", id: "toolu_g1", name: "Grep", input: { pattern: "login" } },
          { type: "tool_use", id: "toolu_g2", name: "Grep", input: { pattern: "logout" } },
        ],
      },
    },
    {
      ...base,
      type: "user",
      uuid: "u2b",
      timestamp: at(3),
      message: {
        role: "user",
        content: [
          { type: "tool_result", tool_use_id: "toolu_b1", is_error: true, content: `3 tests failed in login.test.ts\n${"  at login (login.ts:12)\n".repeat(200)}the end of the run` },
          { type: "tool_result", tool_use_id: "toolu_g1", content: "12 matches in 3 files\nFull: ctx_expand id=ar-login-42" },
          { type: "tool_result", tool_use_id: "toolu_g2", content: "no matches" },
        ],
      },
    },
    // Long enough that the recent list takes the file (it skips tiny ones).
    { ...base, type: "assistant", uuid: "a2", timestamp: at(4), message: { model: "claude-x", content: [{ type: "text", text: `The screenshot shows the login page. ${"It has a form with two fields and a button. ".repeat(40)}` }] } },
  ];
  return lines.map((l) => JSON.stringify(l)).join("\n") + "\n";
}

const said = (text: string) => ({ out: { type: "assistant", session_id: "$session", message: { content: [{ type: "text", text }] } } });

test("resume a recent conversation, see its media, review a touched file's turn, read its activity and context", () =>
  withApp({ name: "chat-session-data", fakes: ["claude", "cor-vex"], env: { SHELL: "/bin/bash" } }, async (app) => {
    const proj = join(app.home, "proj");
    mkdirSync(proj, { recursive: true });
    writeFileSync(join(proj, "notes.txt"), "one\n");
    writeFileSync(join(proj, "shot.png"), png(160, 96));
    writeFileSync(join(proj, ".env.png"), png(16, 16));
    const git = (...args: string[]) => execFileSync("git", ["-C", proj, ...args], { stdio: "pipe", env: { ...process.env, HOME: app.home } });
    git("init", "-q", "-b", "main");
    git("-c", "user.email=t@example.invalid", "-c", "user.name=T", "add", ".");
    git("-c", "user.email=t@example.invalid", "-c", "user.name=T", "commit", "-qm", "start");
    const slug = proj.replace(/[^A-Za-z0-9]/g, "-");
    mkdirSync(join(app.home, ".claude", "projects", slug), { recursive: true });
    const transcriptFile = join(app.home, ".claude", "projects", slug, `${ID}.jsonl`);
    writeFileSync(transcriptFile, transcript(proj));

    const gate = join(app.root, "edited");
    const notes = join(proj, "notes.txt");
    app.scenario("claude", {
      stream: {
        steps: [
          { expect: { type: "user", "message.content": "Tidy the notes" }, timeout: 90 },
          { out: { type: "assistant", session_id: "$session", message: { content: [{ type: "tool_use", id: "toolu_e1", name: "Edit", input: { file_path: notes, old_string: "one", new_string: "uno" } }] } } },
          { wait_file: gate },
          { out: { type: "user", session_id: "$session", message: { content: [{ type: "tool_result", tool_use_id: "toolu_e1", content: "The file was edited." }] } } },
          said("Tidied the notes."),
          { out: { type: "result", subtype: "success", is_error: false, stop_reason: "end_turn" } },
        ],
      },
    });
    const saved = "Sessions (2)\n  s-alpha v3 | 12 calls | 4000 tok | Fix the login test\n  s-beta v1 | 2 calls | 100 tok\n";
    const ledgers = `Ledgers\n1. ${join(app.home, ".cor-vex", "ledgers", "login.json")}\n2. ${join(app.home, ".cor-vex", "ledgers", "api.json")}\n`;
    const toolText = (text: string) => ({ status: 200, json: { result: { isError: false, content: [{ type: "text", text }] } } });
    app.scenario("cor-vex", {
      cli: [
        {
          args: ["activity", "list", "--json", "--session"],
          match: "prefix",
          json: {
            kind: "activity.list",
            events: [
              { type: "user_message", ts: "2026-12-19T08:00:00Z", text: "Look at the screenshots" },
              { type: "file_read", ts: "2026-12-19T08:00:02Z", path: "shot.png" },
              { type: "tool_call", ts: "2026-12-19T08:00:03Z", tool: "Edit", path: "notes.txt" },
            ],
            total: 3,
            truncated: false,
          },
        },
        { args: ["session", "stats", "--json", "--session"], match: "prefix", json: { contract: "local-read/1", kind: "session.stats", calls: 42, tokens: { input: 12000, output: 800 } } },
        { args: ["call", "ctx_session"], match: "prefix", stdout: saved },
        { args: ["call", "ctx_handoff"], match: "prefix", stdout: ledgers },
        { args: ["call", "ctx_knowledge"], match: "prefix", stdout: "Remembered.\n" },
      ],
      service: {
        tools: { ctx_session: toolText(saved), ctx_handoff: toolText(ledgers) },
        routes: [
          {
            method: "GET",
            path: "/v1/local/session/stats",
            kind: "session.stats",
            params: ["session"],
            status: 200,
            json: { contract: "local-read/1", kind: "session.stats", calls: 42, tokens: { input: 12000, output: 800 } },
          },
        ],
      },
    });

    await app.execute(
      "window.__errors = []; addEventListener('error', (e) => __errors.push(String(e.message))); addEventListener('unhandledrejection', (e) => __errors.push(String(e.reason)));",
    );
    // The dialog offers the recent conversation; picking it fills the folder.
    await fillNewSession(app, { agent: "Claude Code" });
    await app.waitForText("[data-testid=recent-conversations] li", "Look at the screenshots and write the notes");
    await painted(app);
    await app.screenshot("recent");
    await app.click("[data-testid=recent-conversations] li button");
    expect(await app.execute<string>("return document.querySelector('input[aria-label=Folder]').value")).toBe(proj);
    expect(await app.execute<string>("return document.querySelector(\"input[aria-label='Resume id']\").value")).toBe(ID);
    await app.click("form[aria-label='New session'] button[type=submit]");
    await app.waitForElement("[data-testid=chat]");

    // The image it read loads by token; the secret-named one is withheld.
    await app.waitForText("[data-testid=chat-user]", "Look at the screenshots");
    await app.waitFor("the screenshot to load through cloudmedia", () =>
      app.execute<boolean>(
        "const i = document.querySelector('[data-testid=media-image]'); return !!i && i.complete && i.naturalWidth === 160 && i.src.startsWith('cloudmedia:');",
      ),
    );
    await app.waitForText("[data-testid=media-withheld]", "Secret files stay out of view.");
    await painted(app);
    await app.screenshot("media");

    // A turn that edits a file, marked for the review.
    await app.type("[data-testid=chat-input]", "Tidy the notes");
    await app.click("[data-testid=chat-send]");
    await app.waitForText("[data-testid=chat-step] .step-summary", "notes.txt");
    // Claude Code writes its transcript as it goes: the edit is in it now.
    writeFileSync(notes, "uno\n");
    const now = new Date().toISOString();
    const line = (o: object) => `${JSON.stringify({ cwd: proj, sessionId: ID, ...o })}\n`;
    appendFileSync(
      transcriptFile,
      line({ type: "user", uuid: "u3", timestamp: now, message: { role: "user", content: "Tidy the notes" } }) +
        line({ type: "assistant", uuid: "a3", timestamp: now, message: { model: "claude-x", content: [{ type: "tool_use", id: "toolu_e1", name: "Edit", input: { file_path: notes, old_string: "one", new_string: "uno" } }] } }) +
        line({ type: "user", uuid: "u4", timestamp: now, message: { role: "user", content: [{ type: "tool_result", tool_use_id: "toolu_e1", content: "The file was edited." }] } }),
    );
    writeFileSync(gate, "");
    await app.waitForText("[data-testid=chat-answer]", "Tidied the notes.");
    await app.waitForElement("[data-testid=chat-turn-end]");
    await app.waitFor("the edit step to end", async () => (await app.texts("[data-testid=chat-step][data-state=ok] .step-name")).includes("Edit")).catch(async (e) => {
      console.error("page errors:", await app.execute("return JSON.stringify(window.__errors)"));
      throw e;
    });

    await app.click("button[aria-pressed]");
    await app.waitForText("[data-testid=touched] li", "notes.txt");
    await app.waitForText("[data-testid=touched] li button", "Review turn 1");
    await painted(app);
    await app.screenshot("touched");
    await app.click("[data-testid=touched] li button");
    await app.waitForText(".review-files .file.active", "notes.txt");
    await app.waitForText(".turn-pills .pill", /Turn 1/);
    await painted(app);
    await app.screenshot("review");

    // Back in the chat: the transcript's notable tool results, newest first,
    // each opened whole.
    await app.execute("Array.from(document.querySelectorAll('.tabbar .tab-title')).find((b) => !b.textContent.startsWith('Review:')).click()");
    await app.waitForElement("[data-testid=chat-side]");
    await app.execute("Array.from(document.querySelectorAll('.chat-side-tabs button')).find((b) => b.textContent === 'Tool results').click()");
    await app.waitForText("[data-testid=tool-result]", "npm test");
    expect(await app.texts("[data-testid=tool-result] .side-path")).toEqual(["login", "npm test"]);
    expect(await app.texts("[data-testid=tool-result] .side-event-text")).toEqual(["12 matches in 3 files", "3 tests failed in login.test.ts"]);
    expect(await app.texts("[data-testid=tool-result-archive]")).toEqual(["Kept whole by Corvex as ar-login-42"]);
    expect(await app.execute("return Array.from(document.querySelectorAll('[data-testid=tool-result]')).map((li) => li.dataset.state)")).toEqual(["ok", "failed"]);
    await app.execute("Array.from(document.querySelectorAll('[data-testid=tool-result] .side-result-head')).find((b) => b.textContent.includes('npm test')).click()");
    await app.waitForText("[data-testid=tool-result-text]", "the end of the run");
    expect((await app.texts("[data-testid=tool-result-text]"))[0]).toMatch(/^3 tests failed in login\.test\.ts/);
    await painted(app);
    await app.screenshot("tool-results");

    // The companion's statistics and activity.
    await app.execute("Array.from(document.querySelectorAll('.chat-side-tabs button')).find((b) => b.textContent === 'Activity').click()");
    await app.waitForText("[data-testid=metrics]", /calls\s*42/);
    await app.waitForText("[data-testid=metrics]", /tokens · input\s*12,000/);
    await app.waitForText("[data-testid=activity-count]", "3 events.");
    expect(await app.texts("[data-testid=activity] li .side-event-text")).toEqual(["Look at the screenshots", "shot.png", "Edit: notes.txt"]);
    await painted(app);
    await app.screenshot("activity");

    await app.execute("Array.from(document.querySelectorAll('.chat-side-tabs button')).find((b) => b.textContent === 'Context').click()");
    await app.waitForText("[data-testid=saved-sessions] li", "Fix the login test");
    expect((await app.texts("[data-testid=saved-sessions] li")).length).toBe(2);
    await app.waitForText("[data-testid=packages] li", "login.json");
    await painted(app);
    await app.screenshot("context");

    // A hand-over: the worktree's facts now and the person's note, kept by the companion.
    await app.execute("Array.from(document.querySelectorAll('[data-testid=handover] button')).find((b) => b.textContent.startsWith('Write a hand-over')).click()");
    await app.waitForText("[data-testid=handover-facts]", /On main at [0-9a-f]{8}; 1 changed file, 1 not committed/);
    await app.type("textarea[aria-label='Hand-over note']", "The notes are tidied; the docs are left.");
    await app.execute("Array.from(document.querySelectorAll('[data-testid=handover] button')).find((b) => b.textContent === 'Keep the hand-over').click()");
    await app.waitForText("[data-testid=handover-saved]", /(Kept|Sent) as handover-ho-\d{14}-/);
    await painted(app);
    await app.screenshot("handover");
    expect(existsSync(gate)).toBe(true);
  }));
