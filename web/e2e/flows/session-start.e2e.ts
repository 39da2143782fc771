// Starting sessions as a person meets them: a start the native side refuses
// shows its sentence in the dialog and leaves nothing behind; Claude Code in
// a terminal that asks permission through its hooks marks its session
// "needs you" with "answer in the terminal" until the tool's end arrives.
// The dialog marks the agents found here and holds Replace back with its
// reason; two terminals in one folder get names apart. Opened from a
// project, it starts in that project's folder; its folder list marks git
// repositories; two run targets of one name each run their own command.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";
import { chooseText, fillNewSession, firstSessionId, startFromDialog } from "../harness/page";

// The session's hook events go through its own hook commands, as Claude
// Code runs them (the receiver takes a session's events only from its own
// processes): the fake waits for a file before each, and the flow makes the
// file when it wants the next event. Answers the hook command's exit code.
const EVENTS = [
  { hook_event_name: "PermissionRequest", session_id: "0f8c2a34-1111-4222-8333-444455556666", tool_name: "Bash", tool_use_id: "toolu_e2e_1", tool_input: { command: "make test" } },
  { hook_event_name: "PostToolUse", tool_name: "Read", tool_use_id: "toolu_other" },
  { hook_event_name: "PostToolUse", tool_name: "Bash", tool_use_id: "toolu_e2e_1" },
];
const go = (app: App, n: number) => join(app.root, `hook-go-${n}`);
const hookScenario = (app: App) => ({ terminal: { events: EVENTS.flatMap((e, n) => [{ await_file: go(app, n) }, e]), linger: 600 } });
async function hook(app: App, n: number): Promise<number> {
  writeFileSync(go(app, n), "");
  const run = await app.waitFor(`hook ${n + 1} to run`, () => app.fakeLog("claude").filter((l) => "hook" in l)[n], 60_000);
  return Number(run.exit);
}

test("a refused start shows its sentence; a terminal permission request marks the session", () =>
  withApp({ name: "session-start", env: { SHELL: "/bin/bash" }, fakes: ["claude"] }, async (app) => {
    // Claude Code asked to resume an id that is no Claude session id.
    await fillNewSession(app, { agent: "Claude Code", folder: app.home });
    await app.waitForElement("input[aria-label='Resume id']");
    // The agents found here are marked; Replace is held back with the reason,
    // as no Corvex serves this folder.
    const readMarks = () =>
      app.execute<Record<string, string | null>>(
        "return Object.fromEntries(Array.from(document.querySelectorAll('select[aria-label=Agent] option')).map((o) => [o.textContent, o.dataset.installed ?? null]))",
      );
    await app.waitFor("the agents found here", async () => (await readMarks())["Claude Code"] === "installed");
    const marks = await readMarks();
    expect(Object.entries(marks).filter(([name, m]) => name !== "Terminal (a shell)" && m === null)).toEqual([]);
    await app.waitForText("[data-testid=replace-why]", "Install Corvex on this computer to use Replace.");
    expect(await app.execute("return document.querySelector('select[aria-label=\"Corvex mode\"] option[value=replace]').disabled")).toBe(true);
    await app.type("input[aria-label='Resume id']", `not a session id${Key.Enter}`);
    // Claude Code's start asks the model access first: on a busy machine that takes a while.
    const sentence = await app.waitForText("[data-testid=start-error]", /\S/, 90_000);
    expect(sentence).toBe("invalid claude session id");
    await app.screenshot("refused");
    expect(await app.find("[data-testid^=session-row-]")).toBeNull();
    expect(await app.find("form[aria-label='New session']")).not.toBeNull();

    // The same dialog, now without the bad id: Claude Code starts in a terminal.
    await app.execute(
      `const i = document.querySelector("input[aria-label='Resume id']"); i.value = ''; i.dispatchEvent(new Event('input', { bubbles: true }));`,
    );
    app.scenario("claude", hookScenario(app));
    await app.type("input[aria-label='Resume id']", Key.Enter);
    const id = await firstSessionId(app);
    await app.waitFor("the dialog to close", async () => (await app.find("form[aria-label='New session']")) === null);

    // Its hooks ask for a permission: the row and the inbox say so, sticky.
    expect(await hook(app, 0)).toBe(0);
    await app.waitForElement(`[data-testid="session-row-${id}"] .needs-mark`);
    await app.waitForText("[data-testid=needs-button] .count", "1");
    await app.click("[data-testid=needs-button]");
    await app.waitForText(".inbox .need-detail", "make test — answer in the terminal");
    await app.screenshot("needs-you");

    // Another tool's end does not clear it; this request's end does.
    await app.waitForElement(`[data-testid="session-row-${id}"] .dot.idle`);
    await hook(app, 1);
    await app.waitForElement(`[data-testid="session-row-${id}"] .dot.working`);
    expect(await app.find(`[data-testid="session-row-${id}"] .needs-mark`)).not.toBeNull();
    await hook(app, 2);
    await app.waitForText("[data-testid=needs-button] .count", "0");
    expect(await app.find(`[data-testid="session-row-${id}"] .needs-mark`)).toBeNull();

    // Two terminals in one folder get names apart.
    for (const n of [1, 2]) {
      await fillNewSession(app, { agent: "Terminal (a shell)", folder: app.home });
      await app.type("input[aria-label=Folder]", Key.Enter);
      await app.waitFor(`terminal ${n} to start`, async () => (await app.findAll("[data-testid^=session-row-]")).length === n + 1);
      await app.waitFor("the dialog to close", async () => (await app.find("form[aria-label='New session']")) === null);
    }
    const home = app.home.split("/").pop();
    expect((await app.texts("[data-testid^=session-row-] .name")).filter((t) => t.startsWith("Terminal")).sort()).toEqual([`Terminal · ${home}`, `Terminal · ${home} 2`]);

    // A repository with a script and a make target both named "test", beside a plain folder.
    const both = join(app.home, "both");
    mkdirSync(join(app.home, "plain"));
    mkdirSync(both);
    execFileSync("git", ["init", "-q", both]);
    writeFileSync(join(both, "package.json"), JSON.stringify({ scripts: { test: "echo npm > ran-npm.txt" } }));
    writeFileSync(join(both, "Makefile"), "test:\n\techo make > ran-make.txt\n");

    // Opened with the project's row chosen, the dialog starts in its folder.
    await app.click(".side-row.project");
    await app.click("[data-testid=new-session]");
    await app.waitForElement("form[aria-label='New session']");
    expect(await app.execute<string>("return document.querySelector('input[aria-label=Folder]').value")).toBe(app.home);
    // Browsing lists the folders here with their git marks, one level at a time.
    await app.click("form[aria-label='New session'] .row-input button");
    await app.waitForElement(".browse [data-dir=both]");
    const gitMarks = await app.execute<Record<string, boolean>>("return Object.fromEntries(Array.from(document.querySelectorAll('.browse [data-dir]'), (b) => [b.dataset.dir, b.dataset.git === 'true']))");
    expect(gitMarks).toMatchObject({ both: true, plain: false });
    await app.click(".browse [data-dir=both]");
    await app.waitForText(".browse [data-testid=browse-git]", "git repository");
    await app.waitForText(".browse-head code", both);
    await app.click(".browse-head button:not(.ghost)");
    await app.waitFor("the folder taken", async () => (await app.execute<string>("return document.querySelector('input[aria-label=Folder]').value")) === both);
    // The two targets named "test" are told apart by their files; the make one runs make.
    await app.waitFor("the run targets", async () => (await app.texts("select[aria-label='Run target'] option")).length === 3);
    expect(await app.texts("select[aria-label='Run target'] option")).toEqual(["Nothing", "test (package.json)", "test (Makefile)"]);
    await chooseText(app, "Run target", "test (Makefile)");
    await startFromDialog(app);
    await app.waitFor("make test to run", () => existsSync(join(both, "ran-make.txt")));
    expect(existsSync(join(both, "ran-npm.txt"))).toBe(false);
  }));
