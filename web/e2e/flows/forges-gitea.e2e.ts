// A Forgejo project (Codeberg) in the real window, against the shared fake
// `tea` and the person's tea login: the pull requests with their commit
// status and mergeability, one reviewed and accepted with a reason (the
// comment tea posted through its API), and merged for the head the person
// saw once the forge holds that verdict, together with the request stacked
// on it: the stack merges bottom first.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import { startApp } from "../harness/app";
import { newSession, palette } from "../harness/page";

const GIT = ["-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid"];
const HEAD5 = "5".repeat(40);
const HEAD6 = "6".repeat(40);
const HEAD7 = "7".repeat(40);

function pull(n: number, title: string, branch: string, sha: string, mergeable: boolean, comments = 0, target = "main", labels: string[] = []) {
  return {
    number: n,
    title,
    html_url: `https://codeberg.org/o/r/pulls/${n}`,
    head: { ref: branch, sha, repo: { id: 1 } },
    base: { ref: target, repo: { id: 1 } },
    labels: labels.map((name) => ({ id: 1, name })),
    mergeable,
    user: { login: "alice", full_name: "Alice" },
    body: n === 5 ? "Shows the date in the reader's time zone." : "",
    comments,
    created_at: "2026-12-18T10:00:00Z",
    updated_at: "2026-12-18T11:00:00Z",
  };
}

test("Forgejo through tea: the list, a review accepted with a reason, and the merge", async () => {
  const top = mkdtempSync(join(tmpdir(), "corvex-e2e-"));
  const repo = join(top, "repo");
  execFileSync("git", ["init", "-q", "-b", "main", repo]);
  writeFileSync(join(repo, "date.js"), "export const show = (d) => d.toISOString();\n");
  execFileSync("git", ["-C", repo, ...GIT, "add", "."]);
  execFileSync("git", ["-C", repo, ...GIT, "commit", "-qm", "first"]);
  execFileSync("git", ["-C", repo, "remote", "add", "origin", "https://codeberg.org/o/r.git"]);
  const fake = join(top, "fake-tea");
  mkdirSync(fake);
  const calls = () =>
    readFileSync(join(fake, "calls.jsonl"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => (JSON.parse(l) as { argv: string[] }).argv);
  const ok = (doc: unknown) => ({ http: 200, stdout: typeof doc === "string" ? doc : JSON.stringify(doc) });
  const picker = (target: string) => pull(7, "Date picker", "w/picker", HEAD7, true, 0, target, ["accepted"]);
  const LIST = "api -i repos/o/r/pulls?state=open&sort=recentupdate&limit=50";
  const mergeOf = (n: number, head: string) => `api -i -X POST -d ${JSON.stringify({ Do: "merge", head_commit_id: head, delete_branch_after_merge: true })} repos/o/r/pulls/${n}/merge`;
  const scenario: Record<string, unknown> = {
    [LIST]: ok([pull(5, "Local dates", "w/dates", HEAD5, true), pull(6, "Faster feed", "w/feed", HEAD6, false), picker("w/dates")]),
    [`api -i repos/o/r/commits/${HEAD7}/status`]: ok({ state: "success", sha: HEAD7, total_count: 1, statuses: [{ status: "success", context: "ci/test" }] }),
    "api -i repos/o/r/pulls/7/files?limit=50&page=1": ok([{ filename: "picker.js", additions: 40, deletions: 0 }]),
    "api -i repos/o/r/pulls/7": ok(picker("w/dates")),
    "api -i repos/o/r/pulls/7.diff": ok("diff --git a/picker.js b/picker.js\nnew file mode 100644\n--- /dev/null\n+++ b/picker.js\n@@ -0,0 +1 @@\n+export const pick = () => new Date();\n"),
    "api -i repos/o/r/issues/7/comments?limit=50&page=1": ok([]),
    // Held until the test has made the forge show what the merge did.
    [mergeOf(5, HEAD5)]: { http: 200, stdout: "{}", until: join(top, "merged-5") },
    [`api -i repos/o/r/commits/${HEAD5}/status`]: ok({ state: "success", sha: HEAD5, total_count: 1, statuses: [{ status: "success", context: "ci/test" }] }),
    [`api -i repos/o/r/commits/${HEAD6}/status`]: ok({ state: "pending", sha: HEAD6, total_count: 1, statuses: [{ status: "pending", context: "ci/test" }] }),
    "api -i repos/o/r/pulls/5/files?limit=50&page=1": ok([{ filename: "date.js", additions: 1, deletions: 1 }]),
    "api -i repos/o/r/pulls/6/files?limit=50&page=1": ok([{ filename: "feed.js", additions: 30, deletions: 4 }]),
    "api -i repos/o/r/pulls/5": ok(pull(5, "Local dates", "w/dates", HEAD5, true)),
    "api -i repos/o/r/pulls/5.diff": ok(
      "diff --git a/date.js b/date.js\nindex 1..2 100644\n--- a/date.js\n+++ b/date.js\n@@ -1 +1 @@\n-export const show = (d) => d.toISOString();\n+export const show = (d) => d.toLocaleString();\n",
    ),
    "api -i repos/o/r/issues/5/comments?limit=50&page=1": ok([]),
    "api -i user": ok({ login: "rev" }),
    "api -i repos/o/r": ok({ default_branch: "main" }),
    "api -i -X POST": { http: 201, stdout: "{}" },
  };
  // Written whole and renamed: the fake reads it on every call, also while the test changes it.
  const write = () => {
    writeFileSync(join(fake, "scenario.json.tmp"), JSON.stringify(scenario));
    renameSync(join(fake, "scenario.json.tmp"), join(fake, "scenario.json"));
  };
  write();

  const app = await startApp({ name: "forges-gitea", fakes: ["tea"], env: { SHELL: "/bin/bash", CORVEX_FAKE_TEA: fake } });
  try {
    // tea's login for the forge, read anew on every call.
    mkdirSync(join(app.root, "xdg-config", "tea"), { recursive: true });
    writeFileSync(join(app.root, "xdg-config", "tea", "config.yml"), "logins:\n  - name: cb\n    url: https://codeberg.org\n");
    await newSession(app, { folder: repo, facts: "Git repository on main" });
    await app.waitForElement("[data-testid^=session-row-]");

    await palette(app, "Pull requests of this session's project");
    await app.waitForElement("[data-testid=pull-requests] li[data-number='6']");
    const row = (n: number) => app.texts(`[data-testid=pull-requests] li[data-number='${n}']`).then((t) => t[0] ?? "");
    expect(await row(5)).toMatch(/#5.*Local dates.*green.*w\/dates.*2 lines/s);
    expect(await row(6)).toMatch(/#6.*Faster feed.*running.*conflicts with its target/s);
    await app.waitForText("[data-testid=signed-in]", "signed in as rev");
    // Every call went to the forge as the person's login.
    expect(calls().every((a) => a.includes("--login") && a[a.indexOf("--login") + 1] === "cb")).toBe(true);

    // j and k walk the list.
    await app.click("[data-testid=pull-requests] li[data-number='6']");
    await app.waitForText(".pr-detail .file-head", "Faster feed");
    await app.keys("k");
    await app.waitForText(".pr-detail .file-head", "Local dates");
    await app.waitForText(".pr-detail .description", "Shows the date in the reader's time zone.");
    await app.waitForText(".pr-detail .pl.add", "toLocaleString");
    await app.waitForText("[data-testid=merge-block]", "Not ready to merge: not accepted yet.");
    await app.type(".pr-detail input[aria-label=Reason]", "Checked it in two time zones.");
    await app.click("[data-testid=accept]");
    await app.waitForText(".pr-detail .scm-outcome.ok", "Your verdict was posted: accept.");
    const posted = calls().find((a) => a.includes("POST") && a.at(-1) === "repos/o/r/issues/5/comments");
    const text = `Review verdict: ACCEPT (head ${HEAD5})\n\nReason: Checked it in two time zones.`;
    expect(posted?.[posted.indexOf("-d") + 1]).toBe(JSON.stringify({ body: text }));

    // The forge holds the comment now: the verdict counts, the merge goes for this head.
    scenario["api -i repos/o/r/pulls/5"] = ok(pull(5, "Local dates", "w/dates", HEAD5, true, 1));
    scenario["api -i repos/o/r/issues/5/comments?limit=50&page=1"] = ok([{ id: 3, body: text, user: { login: "rev" }, created_at: "2026-12-19T10:00:00Z" }]);
    write();
    await app.click("[data-testid=pull-requests] li[data-number='6']");
    await app.click("[data-testid=pull-requests] li[data-number='5']");
    await app.waitForText(".pr-detail .verdict", "Accepted by rev");
    await app.waitFor("the merge offered", () => app.execute<boolean>("return !document.querySelector('[data-testid=merge]').disabled"));
    await app.screenshot("review");

    // #7 is stacked on #5: its merge waits for #5's, and the stack merges in order.
    await app.click("[data-testid=pull-requests] li[data-number='7']");
    await app.waitForText("[data-testid=stacked]", "Stacked on #5 Local dates: it merges first.");
    await app.waitForText("[data-testid=merge-block]", "Not ready to merge: merge #5 first: #7 is stacked on it and would merge into w/dates.");
    await app.screenshot("stacked");
    await app.click("[data-testid=merge-stack]");
    await app.waitForText(".modal h2", "Merge #5, then #7?");
    await app.click(".modal-actions button.primary");
    await app.waitFor("the merge of #5", () => calls().some((a) => a.at(-1) === "repos/o/r/pulls/5/merge"));
    // Merged, #5 leaves the list and #7 now merges into main.
    scenario[LIST] = ok([pull(6, "Faster feed", "w/feed", HEAD6, false), picker("main")]);
    scenario["api -i repos/o/r/pulls/7"] = ok(picker("main"));
    write();
    writeFileSync(join(top, "merged-5"), "");
    await app.waitForText(".stack-steps li", "#5 was merged.");
    await app.waitForText(".stack-steps li", "#7 was merged.");
    const merges = calls().filter((a) => a.at(-1)?.endsWith("/merge"));
    expect(merges.map((a) => [a.at(-1), a[a.indexOf("-d") + 1]])).toEqual([
      ["repos/o/r/pulls/5/merge", JSON.stringify({ Do: "merge", head_commit_id: HEAD5, delete_branch_after_merge: true })],
      ["repos/o/r/pulls/7/merge", JSON.stringify({ Do: "merge", head_commit_id: HEAD7, delete_branch_after_merge: true })],
    ]);
    await app.screenshot("stack-merged");
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  } finally {
    await app.stop();
    rmSync(top, { recursive: true, force: true });
  }
});
