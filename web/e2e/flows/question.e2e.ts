// A native question is answered once, by the person when it needs them: two
// sessions edit one file. Claude Code's hook posts each edit to the hook
// receiver, which asks the page ("overlap-check"); the first edit goes on at
// once, the second (another session, same file, moments later) waits for the
// person's card in the needs-you inbox, and the hook gets the denial with its
// reason. Each question gets exactly one answer.
import { expect, test } from "vitest";
import { withApp, type App } from "../harness/app";

function edit(app: App, session: string, file: string): Promise<Response> {
  return fetch(app.hookUrl("overlap"), {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-WS-Session": session },
    body: JSON.stringify({ session_id: `agent-${session}`, tool_name: "Edit", cwd: app.home, tool_input: { file_path: file, old_string: "a", new_string: "b" } }),
    signal: AbortSignal.timeout(120_000),
  });
}

test("a native question is answered once, and an overlap waits for the person", () =>
  withApp({ name: "question", report: true }, async (app) => {
    await app.waitForText("[data-testid=needs-button] .count", "0");

    // Nobody else changed the file: the edit goes on without a card.
    const first = await edit(app, "s-one", "notes.txt");
    expect(first.status).toBe(204);

    // Another session edits the same file: the person is asked.
    const second = edit(app, "s-two", "./notes.txt");
    await app.waitForText("[data-testid=needs-button] .count", "1");
    await app.click("[data-testid=needs-button]");
    const item = await app.waitForText(".inbox .need.overlap", /wants to edit .*notes\.txt/);
    expect(item).toContain("s-one changed it");
    await app.screenshot("overlap-card");
    await app.click(".inbox .need.overlap .need-actions button.danger");
    const answered = await second;
    expect(answered.status).toBe(200);
    const decision = (await answered.json()) as { hookSpecificOutput: { permissionDecision: string; permissionDecisionReason: string } };
    expect(decision.hookSpecificOutput.permissionDecision).toBe("deny");
    expect(decision.hookSpecificOutput.permissionDecisionReason).toContain("notes.txt");
    await app.waitForText("[data-testid=needs-button] .count", "0");

    // Two questions went to the page, and exactly one answer came back for each.
    const asked = app.report().filter((l) => l.kind === "emit" && l.event === "overlap-check");
    expect(asked).toHaveLength(2);
    const replies = app.report().filter((l) => l.kind === "call" && l.name === "queen_reply");
    expect(replies).toHaveLength(2);
    const answers = app.report().filter((l) => l.kind === "answer" && l.name === "queen_reply");
    expect(answers).toEqual([expect.objectContaining({ ok: true }), expect.objectContaining({ ok: true })]);
  }));
