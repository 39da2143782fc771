// A GitLab project in the real window, against the shared fake `glab` and a
// GitLab address: a merge request opened from Source Control for the
// session's branch, first refused for want of a sign-in (said with what to
// do), then opened (its description handed over in a file) and shown there
// with its "!" number; the project's merge
// requests with a failed pipeline's job; one request reviewed with its
// self-check note and shot, changes asked with a reason as the forge
// received it, and the merge held back by that verdict.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { crc32, deflateSync } from "node:zlib";
import { expect, test } from "vitest";
import { Key, startApp } from "../harness/app";
import { newSession, palette } from "../harness/page";

const GIT = ["-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid"];
const git = (dir: string, ...args: string[]) => execFileSync("git", ["-C", dir, ...GIT, ...args], { encoding: "utf8" }).trim();
const URL = "https://gitlab.com/g/p.git";
const API = "api --hostname gitlab.com projects/g%2Fp";
const SECRET = "0123456789abcdef0123456789abcdef";

// A small PNG of one colour, as a forge upload would hold it.
function png(width: number, height: number): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body) >>> 0, body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, Buffer.from([40, 120, 220]))]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
}

function project(): { top: string; repo: string; head: string } {
  const top = mkdtempSync(join(tmpdir(), "corvex-e2e-"));
  const origin = join(top, "origin.git");
  const repo = join(top, "repo");
  execFileSync("git", ["init", "-q", "--bare", "-b", "main", origin]);
  execFileSync("git", ["init", "-q", "-b", "main", repo]);
  writeFileSync(join(repo, "export.py"), "def export():\n    pass\n");
  git(repo, "add", ".");
  git(repo, "commit", "-qm", "first");
  git(repo, "remote", "add", "origin", origin);
  git(repo, "push", "-q", "-u", "origin", "main");
  git(repo, "checkout", "-q", "-b", "feat/export");
  writeFileSync(join(repo, "export.py"), "def export(rows):\n    return list(rows)\n");
  git(repo, "commit", "-qam", "Export the rows");
  git(repo, "push", "-q", "-u", "origin", "feat/export");
  const head = git(repo, "rev-parse", "HEAD");
  git(repo, "remote", "set-url", "origin", URL);
  return { top, repo, head };
}

function mr(iid: number, title: string, branch: string, sha: string, more: Record<string, unknown> = {}) {
  return {
    iid,
    title,
    web_url: `https://gitlab.com/g/p/-/merge_requests/${iid}`,
    source_branch: branch,
    target_branch: "main",
    labels: [],
    draft: false,
    has_conflicts: false,
    sha,
    head_pipeline: { id: 500 + iid, status: "success", sha },
    author: { username: "alice", name: "Alice" },
    description: "",
    ...more,
  };
}

test("GitLab: a merge request opened from Source Control, the list, a review with its self-check shot and changes asked", async () => {
  const { top, repo, head } = project();
  const fake = join(top, "fake-glab");
  mkdirSync(fake);
  writeFileSync(join(top, "shot.png"), png(160, 90));
  const calls = () =>
    readFileSync(join(fake, "calls.jsonl"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l) as { argv: string[]; description: number | null });
  const importSha = "9".repeat(40);
  const note = `### Self-check in a browser\nOpened the import page and ran an import of 1,000 rows.\n\n![import page](/uploads/${SECRET}/import-page.png)\n`;
  const notes8: unknown[] = [{ id: 70, body: note, author: { username: "rev" }, created_at: "2026-12-19T09:00:00Z" }];
  const scenario: Record<string, unknown> = {
    "mr view -R": { stderr: 'no open merge request available for "feat/export"\n', exit: 1 },
    "mr create": { stderr: "ERROR: 401 Unauthorized\n", exit: 1 },
  };
  // Held until the test has made the forge list what it opened.
  const opens = {
    "mr create": { stdout: "Creating merge request for feat/export into main in g/p\n\n!7 Export the rows (feat/export)\n https://gitlab.com/g/p/-/merge_requests/7\n", until: join(top, "listed") },
  };
  Object.assign(scenario, {
    "mr list": { stdout: JSON.stringify([{ iid: 7 }, { iid: 8 }]) },
    "mr view 7": { stdout: JSON.stringify(mr(7, "Export the rows", "feat/export", head, { draft: true, head_pipeline: { id: 507, status: "running", sha: head } })) },
    "mr view 8": {
      stdout: JSON.stringify(
        mr(8, "Speed up the import", "perf/import", importSha, { labels: ["accepted"], description: "Reads the file in chunks.", head_pipeline: { id: 508, status: "failed", sha: importSha } }),
      ),
    },
    [`${API}/merge_requests/7/diffs?per_page=100&page=1`]: { stdout: JSON.stringify([{ old_path: "export.py", new_path: "export.py", diff: "@@ -1,2 +1,2 @@\n-def export():\n-    pass\n+def export(rows):\n+    return list(rows)\n" }]) },
    [`${API}/merge_requests/8/diffs?per_page=100&page=1`]: { stdout: JSON.stringify([{ old_path: "importer.py", new_path: "importer.py", diff: "@@ -1 +1 @@\n-CHUNK = 1\n+CHUNK = 4096\n" }]) },
    [`${API}/merge_requests/8/notes?per_page=100&sort=desc&order_by=created_at`]: { stdout: JSON.stringify(notes8) },
    [`${API}/merge_requests/7/notes?per_page=100&sort=desc&order_by=created_at`]: { stdout: "[]" },
    [`${API}/pipelines/508/jobs?per_page=100`]: { stdout: JSON.stringify([{ id: 9001, name: "lint", stage: "test", status: "failed" }, { id: 9002, name: "unit", stage: "test", status: "success" }]) },
    [`${API}/jobs/9001/trace`]: { stdout: "$ ruff check .\nimporter.py:1:1: E501 line too long (120 > 100)\nERROR: Job failed: exit code 1\n" },
    "api --hostname gitlab.com user": { stdout: JSON.stringify({ username: "rev" }) },
    [API]: { stdout: JSON.stringify({ default_branch: "main" }) },
    [`${API}/uploads/${SECRET}/import-page.png`]: { stdout_file: join(top, "shot.png") },
  });
  // Written whole and renamed: the fake reads it on every call, also while the test changes it.
  const write = () => {
    writeFileSync(join(fake, "scenario.json.tmp"), JSON.stringify(scenario));
    renameSync(join(fake, "scenario.json.tmp"), join(fake, "scenario.json"));
  };
  write();

  const app = await startApp({
    name: "forges-gitlab",
    fakes: ["glab"],
    env: { SHELL: "/bin/bash", CORVEX_FAKE_GLAB: fake },
    // The clone names the GitLab address as it is: Source Control tells the
    // forge from the address git reports, which a rewrite would change.
    home: { ".gitconfig": "[user]\n\tname = e2e\n\temail = e2e@example.invalid\n" },
  });
  try {
    await newSession(app, { folder: repo, facts: "Git repository on feat/export" });
    await app.waitForElement("[data-testid^=session-row-]");

    // Source Control: no request for the branch yet, so the form; open one as a draft.
    await palette(app, "Source Control of this session's folder");
    await app.waitForText(".scm-branch", "feat/export");
    await app.waitForText(".scm-more summary", "Merge request");
    await app.execute("Array.from(document.querySelectorAll('.scm-more summary')).find((s) => s.textContent === 'Merge request').click()");
    await app.waitForElement("input[aria-label=Title]");
    await app.execute("const i = document.querySelector('input[aria-label=Title]'); i.value = ''; i.dispatchEvent(new Event('input', { bubbles: true }));");
    await app.type("input[aria-label=Title]", "Export the rows");
    await app.type("textarea[aria-label=Description]", `Exports every row.${Key.Enter}${Key.Enter}The old stub returned nothing.`);
    await app.execute("Array.from(document.querySelectorAll('.scm-more label.check')).find((l) => l.textContent.includes('Draft')).querySelector('input').click()");
    await app.screenshot("open-form");
    await app.waitForText(".scm-more button.primary", "Open merge request");
    const openIt = () => app.execute("Array.from(document.querySelectorAll('.scm-more button.primary')).find((b) => b.textContent === 'Open merge request').click()");
    await openIt();
    await app.waitForText("[data-testid=open-request-error]", "ERROR: 401 Unauthorized");
    await app.waitForText("[data-testid=open-request-error]", 'Sign in with "glab auth login" in a terminal, then try again.');
    await app.screenshot("not-signed-in");
    // Signed in: the same form, sent again.
    Object.assign(scenario, opens);
    write();
    await app.waitFor("the button back", () => app.execute<boolean>("return !Array.from(document.querySelectorAll('.scm-more button.primary')).find((b) => b.textContent === 'Open merge request').disabled"));
    await openIt();
    const created = await app.waitFor("the create call", () => calls().filter((c) => c.argv[0] === "mr" && c.argv[1] === "create")[1]);
    // The forge lists it from now on.
    scenario["mr view -R"] = { stdout: JSON.stringify({ iid: 7, title: "Export the rows", state: "opened", draft: true, web_url: "https://gitlab.com/g/p/-/merge_requests/7" }) };
    write();
    writeFileSync(join(top, "listed"), "");
    expect(created.argv.slice(0, 5)).toEqual(["mr", "create", "-R", "g/p", "--yes"]);
    expect(created.argv).toEqual(expect.arrayContaining(["--title", "Export the rows", "--draft"]));
    expect(created.argv).toContain("--description-file");
    expect(readFileSync(join(fake, `description-${created.description}`), "utf8")).toBe("Exports every row.\n\nThe old stub returned nothing.");
    await app.waitForText("[data-testid=open-request]", /!7\s*Export the rows\s*opened, draft/);
    await app.screenshot("opened");

    // From there to the project's merge requests.
    await app.execute("document.querySelector('[data-testid=open-request] [data-testid=review-requests]').click()");
    await app.waitForElement("[data-testid=pull-requests] li[data-number='8']");
    const row = (n: number) => app.texts(`[data-testid=pull-requests] li[data-number='${n}']`).then((t) => t[0] ?? "");
    expect(await row(7)).toMatch(/!7.*Export the rows.*running.*feat\/export.*draft/s);
    expect(await row(8)).toMatch(/!8.*Speed up the import.*failed.*accepted/s);

    // !8: its failed job, its self-check note and shot.
    await app.click("[data-testid=pull-requests] li[data-number='8']");
    await app.waitForText(".pr-detail .jobs summary", "lint");
    await app.waitForText(".pr-detail .description", "Reads the file in chunks.");
    await app.waitForText(".pr-detail .self-check summary", "Self-check in a browser, by rev");
    await app.click(".pr-detail .shots button");
    const shown = await app.waitForElement(".pr-detail .shots img[alt='import-page.png']");
    await app.waitFor("the shot drawn", () => app.execute<boolean>("return arguments[0].complete && arguments[0].naturalWidth === 160", [shown]));
    await app.screenshot("review");

    // Only a terminal is open, and a terminal takes no messages: said, with what to do.
    await app.click("[data-testid=hand-to-agent]");
    await app.waitForText(".toast.error", "No open session reads messages (a terminal takes none): start a chat session on perf/import and hand the job to it.");
    expect(await app.find("[data-testid=hand-pick]")).toBeNull();

    // Changes asked with a reason: the note the forge received, then the merge held.
    await app.type(".pr-detail input[aria-label=Reason]", "  The progress bar never reaches 100%.  ");
    await app.click("[data-testid=ask-changes]");
    await app.waitForText(".pr-detail .scm-outcome.ok", "Your verdict was posted: changes asked.");
    const posted = calls().find((c) => c.argv[0] === "mr" && c.argv[1] === "note");
    expect(posted?.argv).toEqual(["mr", "note", "8", "-R", "g/p", "-m", `Review verdict: REQUEST CHANGES (head ${importSha})\n\nReason: The progress bar never reaches 100%.`]);
    notes8.unshift({ id: 71, body: posted!.argv[6], author: { username: "rev" }, created_at: "2026-12-19T10:00:00Z" });
    scenario[`${API}/merge_requests/8/notes?per_page=100&sort=desc&order_by=created_at`] = { stdout: JSON.stringify(notes8) };
    write();
    await app.click("[data-testid=pull-requests] li[data-number='7']");
    await app.waitForText(".pr-detail .file-head", "Export the rows");
    await app.click("[data-testid=pull-requests] li[data-number='8']");
    await app.waitForText(".pr-detail .verdict", "Changes asked by rev");
    await app.waitForText("[data-testid=merge-block]", "Not ready to merge: changes were requested on this head.");
    expect(await app.execute<boolean>("return document.querySelector('[data-testid=merge]').disabled")).toBe(true);
    expect(calls().some((c) => c.argv[0] === "mr" && c.argv[1] === "merge")).toBe(false);
  } catch (error) {
    await app.stop({ failed: true, why: error });
    throw error;
  } finally {
    await app.stop();
    rmSync(top, { recursive: true, force: true });
  }
});
