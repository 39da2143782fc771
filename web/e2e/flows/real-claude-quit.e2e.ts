// Quitting while the real Claude Code (tests/peers) runs a tool in a
// headless chat, after it put a job in the background: the app's end takes
// Claude Code, its tool and the job with it (each would write a file once
// let go, and never does), though Claude Code runs every Bash command in a
// session of its own, so that the job is no longer below it; the app started
// again on the same HOME shows the chat's history read from the real
// transcript; Restart resumes the same Claude session, and the stand-in
// model service receives the earlier messages with the next one. A Stop
// likewise ends the job Claude Code put in the background, while the app
// runs on. So does a hang-up of the app, a job started through `env -i`
// among them.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, startApp, withApp } from "../harness/app";
import { newSession, shownChatId } from "../harness/page";
import { processesMarked } from "../harness/processes";
import { alive, claudeHome, descendants, realPrograms, runProcesses, type StandinRequest, withStandin } from "../harness/real-agents";

async function send(app: App, text: string): Promise<void> {
  await app.click("[data-testid=chat-input]");
  await app.type("[data-testid=chat-input]", text);
  await app.type("[data-testid=chat-input]", Key.Enter);
}

async function chooseMode(app: App, id: string): Promise<void> {
  await app.execute(
    `const s = document.querySelector('[data-testid=chat-mode]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`,
    [id],
  );
  await app.waitFor(`the mode ${id}`, async () => (await app.execute<string>("return document.querySelector('[data-testid=chat-mode]').value")) === id);
}

// Every text the person or the model said in a request, in order.
function conversation(r: StandinRequest): string[] {
  const messages = (r.body as { messages: Array<{ role: string; content: unknown }> }).messages;
  return messages.flatMap((m) =>
    typeof m.content === "string" ? [m.content] : (m.content as Array<{ type: string; text?: string }>).filter((b) => b.type === "text").map((b) => b.text ?? ""),
  );
}

async function within<T>(app: App, body: () => Promise<T>): Promise<T> {
  try {
    return await body();
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  }
}

test("quit while the real Claude Code runs a tool, then start again and resume", () => {
  const programs = realPrograms(paths().source);
  return withStandin("real-claude-quit", async (standin) => {
    // The tool waits for a file the flow makes only after the quit: a tool
    // still alive then would write late.txt at once.
    const gate = "python3 wait_go.py && echo late > late.txt";
    // The job waits for the same file, in the background: its command has
    // ended (and with it the session Claude Code ran it in) long before the quit.
    const job = "(python3 beat.py && echo late > job-late.txt) > /dev/null 2>&1 & echo started";
    standin.script({
      anthropic: [
        { text: "Hello before the quit." },
        { tool: { name: "Bash", input: { command: job, description: "Start the job" } } },
        { text: "The job runs." },
        { tool: { name: "Bash", input: { command: gate, description: "Wait for go" } } },
      ],
    });
    const env = { SHELL: "/bin/bash" };
    const first = await startApp({ name: "real-claude-quit", programs: { claude: programs.claude }, home: claudeHome(standin), env });
    const root = first.root;
    const work = join(first.home, "project");
    let id = "";
    try {
      const running = await within(first, async () => {
        mkdirSync(work);
        const waiter = 'import os, time\nwhile not os.path.exists("go"):\n    time.sleep(0.05)\n';
        writeFileSync(join(work, "wait_go.py"), waiter);
        writeFileSync(join(work, "beat.py"), waiter);
        await newSession(first, { agent: "Claude Code", folder: work, shownAs: "chat" });
        id = await shownChatId(first);
        await send(first, "Say hello");
        await first.waitForText("[data-testid=chat-answer]", "Hello before the quit.", 60_000);
        await chooseMode(first, "default");
        await send(first, "Start the job");
        await first.waitForText("[data-testid=permission-card]", "beat.py", 60_000);
        await first.click("[data-testid=permission-card] .card-actions button.primary");
        await first.waitForText("[data-testid=chat-answer]", "The job runs.", 60_000);
        const claudeNow = runProcesses(root, programs.claude);
        expect(claudeNow).toHaveLength(1);
        const beat = processesMarked(root).filter((p) => /(^|\/)python3 beat\.py$/.test(p.command));
        expect(beat, "the job runs").toHaveLength(1);
        // Let go by Claude Code: the job no longer runs below it.
        expect(descendants(claudeNow[0]!)).not.toContain(beat[0]!.pid);
        await send(first, "Wait for go");
        await first.waitForText("[data-testid=permission-card]", "wait_go.py", 60_000);
        await first.click("[data-testid=permission-card] .card-actions button.primary");
        await first.waitForElement("[data-testid=chat-step][data-state=running]", 60_000);
        const claude = runProcesses(root, programs.claude);
        expect(claude).toHaveLength(1);
        const tool = await first.waitFor("the tool's process", () =>
          descendants(claude[0]!).find((pid) => {
            try {
              return readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0").includes("wait_go.py");
            } catch {
              return false;
            }
          }),
        );
        return { tool, job: beat[0]!.pid };
      });

      // The window closes with the turn running. What outlives the app is
      // let go (the gate opens) before the run's end ends it: a tool or job
      // still alive writes its file then, which the flow waits for.
      let lateWritten = false;
      const late = () => existsSync(join(work, "late.txt")) || existsSync(join(work, "job-late.txt"));
      const quit = await first
        .stop({
          keepTree: true,
          beforeKill: async () => {
            writeFileSync(join(work, "go"), "");
            lateWritten = await first
              .waitFor("a late file or the end of the tool and the job", () => late() || (!alive(running.tool) && !alive(running.job) && "ended"), 10_000)
              .then((seen) => seen === true, () => false);
          },
        })
        .then(
          () => null,
          (error: unknown) => error,
        );
      writeFileSync(join(work, "go"), "");
      // Read now, asserted at the end, so that the restart is seen either way.
      const afterQuit = { outlived: quit === null ? null : String(quit), lateWritten, late: late() };

      // What the model says after the restart (whatever a Claude Code that
      // outlived the app asked meanwhile).
      standin.script({ round: 2, anthropic: [{ text: "Resumed after the quit." }] });

      // Started again on the same HOME: the history from Claude Code's own transcript.
      const second = await startApp({ name: "real-claude-quit-again", programs: { claude: programs.claude }, env, root });
      await within(second, async () => {
        await second.waitForElement(`[data-testid="session-row-${id}"]`);
        await second.click(`[data-testid="session-row-${id}"]`);
        await second.waitForText("[data-testid=chat-user]", "Say hello", 60_000);
        await second.waitForText("[data-testid=chat-answer]", "Hello before the quit.");
        await second.waitForElement("[data-testid=chat-ended]");
        await second.click("[data-testid=chat-ended] button");
        await second.waitFor("the chat running again", async () => (await second.find("[data-testid=chat-ended]")) === null, 60_000);
        await send(second, "after the restart");
        await second.waitForText("[data-testid=chat-answer]", "Resumed after the quit.", 60_000);
        // The same session: Claude Code sent the earlier conversation with the new message.
        const said = conversation(standin.main("anthropic").at(-1)!);
        const at = (t: string) => said.findIndex((s) => s.includes(t));
        expect(at("Say hello")).toBeGreaterThanOrEqual(0);
        expect(at("Hello before the quit.")).toBeGreaterThan(at("Say hello"));
        expect(at("after the restart")).toBeGreaterThan(at("Hello before the quit."));
      });
      // The resumed session, idle, ends with the app too.
      const secondQuit = await second.stop().then(
        () => null,
        (error: unknown) => String(error),
      );
      expect(afterQuit, "Claude Code, its tool and its job end with the app").toEqual({ outlived: null, lateWritten: false, late: false });
      expect(secondQuit).toBeNull();
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
});

// A job that waits for the file "go" and then writes `late`; `pidFile` gets its pid first.
const waiterWithPid = (pidFile: string, late: string) =>
  `import os, time\nopen("${pidFile}.part", "w").write(str(os.getpid()))\nos.rename("${pidFile}.part", "${pidFile}")\n` +
  `while not os.path.exists("go"):\n    time.sleep(0.05)\nopen("${late}", "w").write("late")\n`;

// A Stop, and a hang-up of the app (the terminal it was started from
// closes), each end the jobs the real Claude Code put in the background: one
// by "&" and one through `env -i`, which leaves no trace of the run in its
// environment. After the Stop the app runs on and says the person stopped
// the session; after the hang-up it has quit in order.
for (const end of ["stop", "hang-up"] as const) {
  test(`a ${end === "stop" ? "Stop" : "hang-up"} ends the jobs the real Claude Code put in the background, an env -i one too`, () => {
    const programs = realPrograms(paths().source);
    return withStandin(`real-claude-${end}`, async (standin) => {
      const job =
        "(python3 beat.py && echo late > job-late.txt) > /dev/null 2>&1 & env -i /usr/bin/python3 bare.py > /dev/null 2>&1 & echo started";
      standin.script({
        anthropic: [
          { tool: { name: "Bash", input: { command: job, description: "Start the jobs" } } },
          { text: "The jobs run." },
        ],
      });
      await withApp({ name: `real-claude-${end}`, programs: { claude: programs.claude }, home: claudeHome(standin), env: { SHELL: "/bin/bash" }, report: true }, async (app) => {
        const work = join(app.home, "project");
        mkdirSync(work);
        // Each waits for a file the flow makes only after the end: a job still alive then writes its file.
        writeFileSync(join(work, "beat.py"), 'import os, time\nwhile not os.path.exists("go"):\n    time.sleep(0.05)\n');
        writeFileSync(join(work, "bare.py"), waiterWithPid("bare.pid", "bare-late.txt"));
        await newSession(app, { agent: "Claude Code", folder: work, shownAs: "chat" });
        const id = await shownChatId(app);
        await chooseMode(app, "default");
        await send(app, "Start the jobs");
        await app.waitForText("[data-testid=permission-card]", "beat.py", 60_000);
        await app.click("[data-testid=permission-card] .card-actions button.primary");
        await app.waitForText("[data-testid=chat-answer]", "The jobs run.", 60_000);
        const claude = runProcesses(app.root, programs.claude);
        expect(claude).toHaveLength(1);
        const beat = processesMarked(app.root).filter((p) => /(^|\/)python3 beat\.py$/.test(p.command));
        expect(beat, "the job runs").toHaveLength(1);
        expect(descendants(claude[0]!)).not.toContain(beat[0]!.pid);
        const bare = await app.waitFor("the env -i job's pid", () => existsSync(join(work, "bare.pid")) && Number(readFileSync(join(work, "bare.pid"), "utf8")), 30_000);
        expect(alive(bare), "the env -i job runs").toBe(true);
        // Nothing of the run's in its environment: no mark can find it.
        expect(processesMarked(app.root).some((p) => p.pid === bare)).toBe(false);

        if (end === "stop") {
          await app.click("[data-testid=chat-stop]");
          await app.click(".modal[role=dialog] .modal-actions button.danger, .modal[role=dialog] .modal-actions button.primary");
          await app.waitForElement("[data-testid=chat-ended]", 30_000);
        } else {
          await app.hangUp();
        }
        const gone = await app
          .waitFor("the jobs' end", () => !alive(beat[0]!.pid) && !alive(bare), 10_000)
          .then(() => true, () => false);
        writeFileSync(join(work, "go"), "");
        const lateFiles = () => ["job-late.txt", "bare-late.txt"].filter((f) => existsSync(join(work, f)));
        const late = await app
          .waitFor("a late file or the jobs' end", () => lateFiles().length > 0 || (!alive(beat[0]!.pid) && !alive(bare) && "ended"), 10_000)
          .then(() => lateFiles(), () => lateFiles());
        expect({ gone, late }, `the jobs end with the ${end}`).toEqual({ gone: true, late: [] });
        expect(alive(claude[0]!)).toBe(false);
        if (end === "stop") {
          // The app runs on, its page answering, and the end is the person's.
          expect(await app.find(`[data-testid="session-row-${id}"]`)).not.toBeNull();
          await app.waitForText(`[data-testid=chat][data-session="${id}"] .chat-notice.ended`, "You stopped this session.");
        }
      });
    });
  });
}
