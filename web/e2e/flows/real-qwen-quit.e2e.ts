// Quitting while the real Qwen Code (tests/peers) runs a shell command over
// ACP: the app's end takes Qwen Code's processes and the command with it
// (the command would write a file once let go, and never does); the app
// started again on the same HOME resumes the same Qwen session on Restart,
// and the stand-in model service receives the earlier messages with the
// next one. A hang-up of the app (the terminal it was started from closes)
// ends Qwen Code's command and a job it started through `env -i`.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, paths, startApp, withApp } from "../harness/app";
import { processesMarked } from "../harness/processes";
import { newSession, shownChatId } from "../harness/page";
import { alive, descendants, qwenHome, realPrograms, runProcesses, type StandinRequest, withStandin } from "../harness/real-agents";

async function send(app: App, text: string): Promise<void> {
  await app.click("[data-testid=chat-input]");
  await app.type("[data-testid=chat-input]", text);
  await app.type("[data-testid=chat-input]", Key.Enter);
}

// Every text the person or the model said in a request, in order.
function conversation(r: StandinRequest): string[] {
  const messages = (r.body as { messages: Array<{ role: string; content: unknown }> }).messages;
  return messages.flatMap((m) =>
    typeof m.content === "string"
      ? [m.content]
      : ((m.content as Array<{ type: string; text?: string }> | null) ?? []).filter((b) => b.type === "text").map((b) => b.text ?? ""),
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

test("quit while the real Qwen Code runs a command, then start again and resume", () => {
  const programs = realPrograms(paths().source);
  return withStandin("real-qwen-quit", async (standin) => {
    // The tool waits for a file the flow makes only after the quit: a tool
    // still alive then would write late.txt at once.
    const gate = "python3 wait_go.py && echo late > late.txt";
    standin.script({
      openai: [
        { text: "Hello before the quit." },
        { tool: { name: "run_shell_command", input: { command: gate, description: "Wait for go" } } },
      ],
    });
    const env = { SHELL: "/bin/bash" };
    const first = await startApp({ name: "real-qwen-quit", programs: { qwen: programs.qwen }, home: qwenHome(standin), env });
    const root = first.root;
    const work = join(first.home, "project");
    let id = "";
    try {
      const running = await within(first, async () => {
        mkdirSync(work);
        writeFileSync(join(work, "wait_go.py"), 'import os, time\nwhile not os.path.exists("go"):\n    time.sleep(0.05)\n');
        await newSession(first, { agent: /qwen/i, folder: work });
        id = await shownChatId(first);
        await send(first, "Say hello");
        await first.waitForText("[data-testid=chat-answer]", "Hello before the quit.", 60_000);
        await send(first, "Wait for go");
        await first.waitForText("[data-testid=permission-card]", "wait_go.py", 60_000);
        await first.click("[data-testid=permission-card] .card-actions button.primary");
        await first.waitForElement("[data-testid=chat-step][data-state=running]", 60_000);
        const qwen = runProcesses(root, programs.qwen);
        expect(qwen.length).toBeGreaterThan(0);
        const tree = () => [...new Set(qwen.flatMap((pid) => [pid, ...descendants(pid)]))];
        const tool = await first.waitFor("the command's process", () =>
          tree().find((pid) => {
            try {
              return readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0").includes("wait_go.py");
            } catch {
              return false;
            }
          }),
        );
        return [...tree().filter((pid) => pid !== tool), tool];
      });

      // The window closes with the turn running. What outlives the app is
      // let go (the gate opens) before the run's end ends it: a tool still
      // alive writes late.txt then, which the flow waits for.
      let lateWritten = false;
      const quit = await first
        .stop({
          keepTree: true,
          beforeKill: async () => {
            writeFileSync(join(work, "go"), "");
            lateWritten = await first
              .waitFor("late.txt or the tool's end", () => existsSync(join(work, "late.txt")) || (!alive(running.at(-1)!) && "ended"), 10_000)
              .then((seen) => seen === true, () => false);
          },
        })
        .then(
          () => null,
          (error: unknown) => error,
        );
      writeFileSync(join(work, "go"), "");
      // Read now, asserted at the end, so that the restart is seen either way.
      const afterQuit = { outlived: quit === null ? null : String(quit), lateWritten, late: existsSync(join(work, "late.txt")) };

      // What the model says after the restart (whatever a Qwen Code that
      // outlived the app asked meanwhile).
      standin.script({ round: 2, openai: [{ text: "Resumed after the quit." }] });

      // Started again on the same HOME.
      const second = await startApp({ name: "real-qwen-quit-again", programs: { qwen: programs.qwen }, env, root });
      await within(second, async () => {
        await second.waitForElement(`[data-testid="session-row-${id}"]`);
        await second.click(`[data-testid="session-row-${id}"]`);
        await second.waitForElement("[data-testid=chat-ended]", 60_000);
        await second.click("[data-testid=chat-ended] button");
        await second.waitFor("the chat running again", async () => (await second.find("[data-testid=chat-ended]")) === null, 60_000);
        await send(second, "after the restart");
        await second.waitForText("[data-testid=chat-answer]", "Resumed after the quit.", 60_000);
        // The same session: Qwen Code sent the earlier conversation with the new message.
        const said = conversation(standin.main("openai").at(-1)!);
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
      expect(afterQuit, "Qwen Code and its command end with the app").toEqual({ outlived: null, lateWritten: false, late: false });
      expect(secondQuit).toBeNull();
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
});

test("a hang-up of the app ends the real Qwen Code's command and a job it started through env -i", () => {
  const programs = realPrograms(paths().source);
  return withStandin("real-qwen-hang-up", async (standin) => {
    const command = "env -i /usr/bin/python3 bare.py > /dev/null 2>&1 & python3 wait_go.py && echo late > late.txt";
    standin.script({ openai: [{ tool: { name: "run_shell_command", input: { command, description: "Wait for go" } } }] });
    await withApp({ name: "real-qwen-hang-up", programs: { qwen: programs.qwen }, home: qwenHome(standin), env: { SHELL: "/bin/bash" }, report: true }, async (app) => {
      const work = join(app.home, "project");
      mkdirSync(work);
      const waiter = 'import os, time\nwhile not os.path.exists("go"):\n    time.sleep(0.05)\n';
      writeFileSync(join(work, "wait_go.py"), waiter);
      // The job without the run's environment: its pid first, then it waits and writes.
      writeFileSync(
        join(work, "bare.py"),
        'import os\nopen("bare.pid.part", "w").write(str(os.getpid()))\nos.rename("bare.pid.part", "bare.pid")\n' + waiter + 'open("bare-late.txt", "w").write("late")\n',
      );
      await newSession(app, { agent: /qwen/i, folder: work });
      await send(app, "Wait for go");
      await app.waitForText("[data-testid=permission-card]", "wait_go.py", 60_000);
      await app.click("[data-testid=permission-card] .card-actions button.primary");
      await app.waitForElement("[data-testid=chat-step][data-state=running]", 60_000);
      const qwen = runProcesses(app.root, programs.qwen);
      expect(qwen.length).toBeGreaterThan(0);
      const tool = await app.waitFor("the command's process", () =>
        [...new Set(qwen.flatMap((pid) => [pid, ...descendants(pid)]))].find((pid) => {
          try {
            return readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0").includes("wait_go.py");
          } catch {
            return false;
          }
        }),
      );
      const bare = await app.waitFor("the env -i job's pid", () => existsSync(join(work, "bare.pid")) && Number(readFileSync(join(work, "bare.pid"), "utf8")), 30_000);
      expect(alive(bare), "the env -i job runs").toBe(true);
      // Nothing of the run's in its environment: no mark can find it.
      expect(processesMarked(app.root).some((p) => p.pid === bare)).toBe(false);

      await app.hangUp();
      const gone = await app
        .waitFor("the command's and the job's end", () => !alive(tool) && !alive(bare), 10_000)
        .then(() => true, () => false);
      writeFileSync(join(work, "go"), "");
      const lateFiles = () => ["late.txt", "bare-late.txt"].filter((f) => existsSync(join(work, f)));
      const late = await app
        .waitFor("a late file or the end", () => lateFiles().length > 0 || (!alive(tool) && !alive(bare) && "ended"), 10_000)
        .then(() => lateFiles(), () => lateFiles());
      expect({ gone, late, qwen: qwen.filter(alive) }, "Qwen Code, its command and the job end with the hang-up").toEqual({ gone: true, late: [], qwen: [] });
    });
  });
});
