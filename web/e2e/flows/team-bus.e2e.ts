// The agents' bus and the team's chat as a person meets them: a project in
// view is watched, so a message an agent sends arrives on its own; a
// message to the agents is posted; a team chat channel is read and a signed
// post either lands or shows why the team refused it.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";

const CHANNEL = "11111111-2222-4333-8444-555555555555";
const DM = "22222222-2222-4333-8444-555555555555";
const PAT = "aaaaaaaa-0000-4000-8000-000000000001";
const SAM = "bbbbbbbb-0000-4000-8000-000000000002";
const MORNING = "33333333-0000-4000-8000-000000000003";

function scene(app: App, project: string, leased = false): void {
  const at = (m: number) => `2026-12-19T09:${String(m).padStart(2, "0")}:00Z`;
  const first = { id: "m1", from: "builder-1", to: null, category: "progress", message: "Starting on #5", timestamp: at(1), project_root: project };
  // A notice of the team's shared tasks, offering the person to look at the task and decide on it.
  const notice = { id: "m0", from: "cloud", to: null, category: "task", message: "Task #12 was proposed: Fix the login wait", timestamp: at(0), project_root: project, task_action: { task: 12, actions: ["show", "accept", "decline", "dance"] } };
  const local = (doc: Record<string, unknown>) => ({ contract: "local-read/1", ...doc });
  const lease = { lease_ref: "lease-7", resource_kind: "path", resource_ref: "src/login.ts", path: "src/login.ts", owner_agent_id: "cloud-person", expires_at: "2026-12-19T10:00:00Z" };
  const scenario = {
    bus: {
      agents: [{ agent_id: "builder-1", role: "builder", status: "working", status_message: "running the tests", project_root: project, last_active: at(2) }],
      messages: [notice, first],
      projects: { [project]: { messages: [notice, first] } },
    },
    service: {
      routes: [
        { method: "GET", path: "/v1/local/chat/channels", kind: "chat.channels", json: local({ kind: "chat.channels", channels: [{ id: CHANNEL, name: "general" }, { id: DM, kind: "dm", members: [PAT] }] }) },
        { method: "GET", path: "/v1/local/cloud/members", kind: "cloud.members.list", json: local({ kind: "cloud.members.list", items: [{ user: { id: PAT, name: "Pat Lee" }, role: "lead" }, { user: { id: SAM, name: "Sam Roe" }, role: "member" }] }) },
        { method: "GET", path: "/v1/local/bus/leases", kind: "bus.leases", params: ["project_root"], json: local({ kind: "bus.leases", leases: leased ? [lease] : [] }) },
        // The first claim finds the file held; the second is granted.
        { method: "POST", path: "/v1/local/bus/claim", kind: "bus.claim", project: true, json: local({ kind: "bus.claim", granted: false, held_by: "reviewer-2" }), then: [{ json: local({ kind: "bus.claim", granted: true, lease }) }] },
        { method: "GET", path: "/v1/local/chat/messages/{id}", kind: "chat.messages", params: ["channel_id"], json: local({ kind: "chat.messages", messages: [{ id: MORNING, author_name: "Pat Lee", body: "Morning, all", created_at: at(0), reply_count: 1 }] }) },
        { method: "GET", path: "/v1/local/chat/replies/{id}", kind: "chat.replies", json: local({ kind: "chat.replies", replies: [{ id: "r1", author_id: SAM, body: "Morning, Pat", parent_id: MORNING }] }) },
        { method: "GET", path: "/v1/local/chat/mentions", kind: "chat.mentions", json: local({ kind: "chat.mentions", mentions: [{ id: "n1", channel_id: CHANNEL, author_name: "Sam Roe", body: "@Pat can you review?" }] }) },
        { method: "POST", path: "/v1/local/chat/dm", kind: "chat.dm", json: local({ kind: "chat.dm" }) },
        // The first read mark is not confirmed; the next ones are taken.
        { method: "POST", path: "/v1/local/chat/read", kind: "chat.read", status: 500, body: "overloaded", then: [{ json: local({ kind: "chat.read", ok: true }) }] },
        { method: "POST", path: "/v1/local/chat/prepare", kind: "chat.prepare", team: "chat.prepare", kinds: ["post", "dm", "bus"] },
        { method: "POST", path: "/v1/local/bus/post", kind: "bus.post", team: "bus.post" },
        { method: "POST", path: "/v1/local/chat/post", kind: "chat.post", team: "chat.post" },
        // Project tool calls on the service: the brief's answer.
        { method: "POST", path: "/v1/tools/call", kind: "tools.call", params: ["projectRoot"], json: { result: { isError: false, content: [{ type: "text", text: JSON.stringify({ brief: "builder-2 takes the login test: run it 100 times.", steps: ["Run it 100 times", "Report each flake"], budget: { tokens: 500 } }) }] } } },
      ],
      events: {
        path: "/v1/local/events",
        types: ["message", "activity"],
        end: "hold",
        blocks: [
          { event: "hello", data: { all: true, service: { version: "0.0.0-fake" } } },
          { sleep: 0.5 },
          { event: "activity", data: { agent_id: "builder-1", summary: "opened login.ts" } },
          { event: "message", data: { id: "m2", from: "reviewer-2", to: "builder-1", category: "question", message: "Did the login test pass?", timestamp: at(3), project_root: project } },
        ],
      },
    },
    team: { instance_id: "11111111-2222-4333-8444-555555555555", chat_public_key: "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" },
    tasks: { vault: "team/app", shared: [{ number: 12, state: "proposed", title: "Fix the login wait" }] },
    cli: [
      { args: ["tasks", "decide", "12", "--decline", "--json"], stderr: "error: worker mode is paused\n", exit: 1 },
      { args: ["cloud", "status", "--json"], json: { connected: true, available: true, instance: { id: "11111111-2222-4333-8444-555555555555" } } },
      { args: ["cloud", "status"], stdout: "Workspace: acme\nProject: app → app-vault (shared)\n" },
    ],
  };
  writeFileSync(join(app.root, "cor-vex-scenario.json"), JSON.stringify(scenario));
}

test("a watched project's bus message arrives; posting to agents and to the team's chat", () =>
  withApp({ name: "team-bus", fakes: ["cor-vex"], keyring: true, home: { "app/README.md": "the project\n" } }, async (app) => {
    const project = join(app.home, "app");
    scene(app, project);
    const diaries = join(app.root, "cor-vex-data", "agents", "diaries");
    mkdirSync(diaries, { recursive: true });
    writeFileSync(
      join(diaries, "builder-1.json"),
      JSON.stringify({ agent_id: "builder-1", agent_type: "claude", project_root: project, updated_at: "2026-12-19T09:04:00Z", entries: [{ entry_type: "note", content: "Started on #5", timestamp: "2026-12-19T09:01:00Z" }, { entry_type: "Decision", content: "Chose the retry wrapper over a sleep", timestamp: "2026-12-19T09:04:00Z" }] }),
    );
    // The project comes into view through the shared tasks page.
    await app.click("[data-testid=team-side] .team-links button:nth-child(3)");
    await app.click("[data-testid=tasks-view] header button.ghost");
    await app.type("input[aria-label='Project folder']", project);
    await app.type("input[aria-label='Project folder']", Key.Enter);

    await app.click("[data-testid=team-side] .team-links button:nth-child(2)");
    await app.waitForElement("[data-testid=bus-view]");
    await app.waitForText("[data-testid=bus-agents] strong", "builder-1");
    await app.waitForText("[data-testid=bus-messages] .bus-msg-text", "Starting on #5");
    // The stream of the watched project brings the next message by itself.
    await app.waitForText("[data-testid=bus-messages] .bus-msg-text", "Did the login test pass?", 45_000);
    await app.waitForText("[data-testid=bus-activity] li", /opened login\.ts/);
    await app.waitForText("[data-testid=channel-card] .badge", "live");
    const watched = readFileSync(join(app.root, "cor-vex-log.jsonl"), "utf8");
    expect(watched).toContain("/v1/local/events");

    // A message to the agents.
    await app.type("input[aria-label='Message to the agents']", "Hold merges until the login test passes");
    await app.type("input[aria-label='Message to the agents']", Key.Enter);
    await app.waitFor("the post to reach Corvex", () => readFileSync(join(app.root, "cor-vex-log.jsonl"), "utf8").includes("Hold merges until the login test passes"));
    await app.waitFor("the field to empty", async () => (await app.execute<string>("return document.querySelector(\"input[aria-label='Message to the agents']\").value")) === "");

    // Team chat: the channel and its messages, then a signed post.
    await app.waitForText("[data-testid=team-chat] .team-chat-channels button", "# general");
    await app.waitForText("[data-testid=chat-messages] .team-chat-msg", /Pat Lee.*Morning, all/s);
    await app.type("input[aria-label='Team message']", "On it");
    await app.click("[data-testid=team-chat] button.primary");
    // This computer's chat key is not the one the team knows, so the team refuses with its reason.
    const refused = await app.waitForText("[data-testid=chat-error]", /\S/);
    expect(refused.length).toBeGreaterThan(5);
    // What the person saw of the channel is marked read; an unconfirmed mark says it may have been taken.
    const reads = () => app.fakeLog("cor-vex").filter((e) => e.type === "http" && e.path === "/v1/local/chat/read").map((e) => JSON.parse(String(e.body)) as unknown);
    await app.waitFor("the read mark", () => reads().length > 0);
    expect(reads()[0]).toEqual({ channel_id: CHANNEL, message_ids: [MORNING] });
    await app.waitForText("[data-testid=chat-read-error]", /It may have been posted; look before you send it again\./);
    // Not sent again on its own: it may have been taken.
    expect(reads()).toHaveLength(1);
    // Refreshing marks them again; the service takes it this time.
    await app.click("[data-testid=team-chat] header button.ghost");
    await app.waitFor("the read mark to be taken", async () => reads().length === 2 && (await app.find("[data-testid=chat-read-error]")) === null);
    // Mentions of the person are listed; a message's replies open under it and a reply names it.
    await app.waitForText("[data-testid=chat-mentions] button", "Sam Roe: @Pat can you review?");
    await app.click("[data-testid=chat-replies-open]");
    await app.waitForText("[data-testid=chat-thread] .team-chat-msg", /Sam Roe.*Morning, Pat/s);
    await app.type("input[aria-label='Reply']", "@Sam Roe thanks");
    await app.waitForText("[data-testid=reply-compose] [data-testid=chat-mentioning]", "Mentions Sam Roe");
    await app.click("[data-testid=reply-compose] button.primary");
    await app.waitForText("[data-testid=reply-error]", /\S/);
    await app.screenshot("chat");
    const replied = app.fakeLog("cor-vex").filter((e) => e.type === "http" && e.path === "/v1/local/chat/prepare").map((e) => JSON.parse(String(e.body)) as Record<string, unknown>);
    expect(replied.find((b) => b.parent_id === MORNING)).toMatchObject({ kind: "post", channel: CHANNEL, body: "@Sam Roe thanks", mentions: [SAM], parent_id: MORNING });
    // The message the stream brought is still there after the list was read again.
    expect(await app.texts("[data-testid=bus-messages] .bus-msg-text")).toEqual(["Task #12 was proposed: Fix the login wait", "Starting on #5", "Did the login test pass?"]);
    await app.screenshot("bus");

    // Files go with a message to the agents: the message names them.
    writeFileSync(join(project, "failure.log"), "login test failed at step 3\n");
    await app.type("input[aria-label='Files for the agents: path']", join(project, "failure.log"));
    await app.type("input[aria-label='Files for the agents: path']", Key.Enter);
    await app.waitForText("ul[aria-label='Files for the agents'] .file-chip", "failure.log");
    await app.type("input[aria-label='Files for the agents: path']", join(project, "missing.log"));
    await app.type("input[aria-label='Files for the agents: path']", Key.Enter);
    await app.waitForText(".bus-post .msg-files .error", /\S/);
    await app.type("input[aria-label='Message to the agents']", "See the log");
    await app.type("input[aria-label='Message to the agents']", Key.Enter);
    await app.waitFor("the post with its file", () => readFileSync(join(app.root, "cor-vex-log.jsonl"), "utf8").includes(JSON.stringify(`See the log\n\nFiles:\n- ${join(project, "failure.log")} (0.0 MB)`).slice(1, -1)));
    await app.waitFor("the files to clear", async () => (await app.find("ul[aria-label='Files for the agents']")) === null);
    expect(await app.find(".bus-post .msg-files .error")).toBeNull();

    // A question for the people of the team goes to the project's vault, signed; the team's refusal is told.
    await app.waitFor("the team to be offered", async () => (await app.texts("select[aria-label=To] option")).includes("Your team (#acme/app-vault)"));
    await app.execute("const s = document.querySelector('select[aria-label=To]'); s.selectedIndex = Array.from(s.options).findIndex((o) => o.text.startsWith('Your team')); s.dispatchEvent(new Event('change', { bubbles: true }))");
    await app.waitForElement("select[aria-label='Kind of message']");
    await app.type("input[aria-label='Message to the agents']", "Is the API frozen this week?");
    await app.type("input[aria-label='Message to the agents']", Key.Enter);
    await app.waitForText("[data-testid=post-error]", /\S/);
    const toTeam = app.fakeLog("cor-vex").filter((e) => e.type === "http" && e.path === "/v1/local/chat/prepare").map((e) => JSON.parse(String(e.body)) as Record<string, unknown>);
    await app.screenshot("to-team");
    expect(toTeam.find((b) => b.kind === "bus")).toMatchObject({ kind: "bus", to: ["#acme/app-vault"], message: "Is the API frozen this week?", category: "question" });

    // A direct message to a person of the team goes to the signer with its members; the team's refusal is told.
    await app.waitForText("[data-testid=dm-channel]", "@ Pat Lee");
    await app.click("[data-testid=dm-new]");
    await app.waitForText("[data-testid=dm-form] label", "Sam Roe");
    await app.click("[data-testid=dm-form] label:nth-child(2) input");
    await app.type("input[aria-label='Direct message']", "Can you look at the login test?");
    await app.click("[data-testid=dm-form] button.primary");
    await app.waitForText("[data-testid=dm-error]", /\S/);
    const prepared = app.fakeLog("cor-vex").filter((e) => e.type === "http" && e.path === "/v1/local/chat/prepare").map((e) => JSON.parse(String(e.body)) as Record<string, unknown>);
    expect(prepared.find((b) => b.kind === "dm")).toMatchObject({ kind: "dm", members: [SAM] });

    // A lease: a held file is told as such; the next claim is granted and listed.
    await app.waitForText("[data-testid=leases] li", "No file or task is leased.");
    // Claimed with Enter in the field: the cards above and the list itself
    // change height as answers come, and under load a click can land where
    // the button was a moment before.
    await app.type("input[aria-label='Claim resource']", "src/login.ts");
    await app.type("input[aria-label='Claim resource']", Key.Enter);
    await app.waitForText("[data-testid=lease-claim] p", "Not granted: reviewer-2 holds it.");
    // What was asked for stays in the field, to be claimed again.
    scene(app, project, true);
    await app.type("input[aria-label='Claim resource']", Key.Enter);
    await app.waitForText("[data-testid=lease-claim] p.ok-text", /^Yours until .+: agents leave src\/login\.ts to you\.$/);
    await app.waitForText("[data-testid=leases] li", /path\s*src\/login\.ts\s*Release\s*cloud-person · until/);
    const claims = app.fakeLog("cor-vex").filter((e) => e.type === "http" && e.path === "/v1/local/bus/claim").map((e) => JSON.parse(String(e.body)) as unknown);
    expect(claims).toEqual([
      { project_root: project, agent: "cloud-person", resource_kind: "path", resource: "src/login.ts", minutes: "30" },
      { project_root: project, agent: "cloud-person", resource_kind: "path", resource: "src/login.ts", minutes: "30" },
    ]);

    // A brief for a sub-agent in builder-1's project, with a budget; the companion's answer is shown.
    await app.click("[data-testid=bus-agents] .agent-row button.ghost");
    await app.waitFor("the brief to have the focus", () => app.execute<boolean>("return document.activeElement === document.querySelector(\"textarea[aria-label='Brief task']\")"));
    await app.type("textarea[aria-label='Brief task']", "Run the login test 100 times and report flakes");
    await app.type("input[aria-label='Brief budget']", "500");
    await app.click("[data-testid=brief] button.primary");
    await app.waitForText("[data-testid=brief-answer] pre", "builder-2 takes the login test: run it 100 times.");
    // The pack's other members read as sections, not as its JSON.
    expect(await app.texts("[data-testid=brief-answer] .brief-section")).toEqual(["StepsRun it 100 timesReport each flake", "BudgetTokens: 500"]);
    const call = app.fakeLog("cor-vex").find((e) => e.type === "http" && e.path === "/v1/tools/call" && String(e.body).includes("ctx_agent"));
    expect(JSON.parse(String(call!.body))).toMatchObject({ name: "ctx_agent", projectRoot: project, arguments: { action: "brief", message: "Run the login test 100 times and report flakes", priority: "500" } });

    // A task notice offers what it names: a refused decision tells what to do next; showing opens the task.
    expect(await app.texts("[data-testid=bus-notice] button")).toEqual(["Show task #12", "Accept", "Decline"]);
    await app.click("[data-testid=bus-notice] button:nth-child(3)");
    const declined = await app.waitForText("[data-testid=bus-notice-said]", /\S/);
    expect(declined).toMatch(/paused/i);
    expect(app.fakeLog("cor-vex").some((e) => e.type === "cli" && (e.argv as string[]).join(" ") === "tasks decide 12 --decline --json")).toBe(true);
    await app.click("[data-testid=bus-notice] button:nth-child(1)");
    await app.waitForText("[data-testid=task-detail] h3", "#12 Fix the login wait");
    await app.screenshot("notice-task");
    await app.click("[data-testid=team-side] .team-links button:nth-child(2)");

    // The agents' diaries show each agent's latest entry.
    await app.waitForText("[data-testid=diaries] .diary-entry", "Chose the retry wrapper over a sleep");
    await app.screenshot("coordination");
  }));
