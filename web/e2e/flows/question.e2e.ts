// A native question is answered once: an edit's overlap check, posted to the
// hook receiver as Claude Code's hook posts it, reaches the page as
// "overlap-check"; no view answers that kind yet, so the page answers at
// once that the app did not answer in time and lists it in the needs-you
// inbox, and the hook gets the guard's "ask" well before its own limit.
import { expect, test } from "vitest";
import { withApp } from "../harness/app";

const ASK_REASON = "Corvex: another session changed this file lately and nobody answered the card yet.";

test("a native question is answered once", () =>
  withApp({ name: "question", report: true }, async (app) => {
    await app.waitForText("[data-testid=needs-button] .count", "0");
    const started = Date.now();
    const response = await fetch(app.hookUrl("overlap"), {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-WS-Session": "e2e-session-1" },
      body: JSON.stringify({
        session_id: "agent-1",
        tool_name: "Edit",
        cwd: app.home,
        tool_input: { file_path: "notes.txt", old_string: "a", new_string: "b" },
      }),
      signal: AbortSignal.timeout(60_000),
    });
    expect(response.status).toBe(200);
    expect(await response.json()).toEqual({
      hookSpecificOutput: { hookEventName: "PreToolUse", permissionDecision: "ask", permissionDecisionReason: ASK_REASON },
    });
    expect(Date.now() - started).toBeLessThan(30_000);

    // One question went to the page, and one answer came back for it.
    const asked = app.report().filter((l) => l.kind === "emit" && l.event === "overlap-check");
    expect(asked).toHaveLength(1);
    const question = (asked[0]?.payload ?? {}) as { id?: number; ws_session?: string; files?: Array<{ path: string }> };
    expect(question.ws_session).toBe("e2e-session-1");
    expect(question.files?.map((f) => f.path)).toEqual([`${app.home}/notes.txt`]);
    await app.waitForText("[data-testid=needs-button] .count", "1");
    const replies = app.report().filter((l) => l.kind === "call" && l.name === "queen_reply");
    expect(replies).toHaveLength(1);
    // The reply's own answer is recorded once the command returns, which may be after the hook's answer.
    const answers = await app.waitFor("the reply's answer", () => {
      const found = app.report().filter((l) => l.kind === "answer" && l.name === "queen_reply");
      return found.length ? found : null;
    });
    expect(answers).toEqual([expect.objectContaining({ ok: true })]);
    expect(app.report().filter((l) => l.kind === "call" && l.name === "queen_reply")).toHaveLength(1);

    await app.click("[data-testid=needs-button]");
    const items = await app.waitFor("the inbox's item", async () => {
      const texts = await app.texts(".inbox .need");
      return texts.length ? texts : null;
    });
    expect(items).toHaveLength(1);
    expect(items[0]).toContain('"overlap-check" was answered: "The app did not answer in time."');
    await app.screenshot("answered");
  }));
