// The agents' bus and the team's chat as a person meets them: a project in
// view is watched, so a message an agent sends arrives on its own; a
// message to the agents is posted; a team chat channel is read and a signed
// post either lands or shows why the team refused it.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { type App, Key, withApp } from "../harness/app";

const CHANNEL = "11111111-2222-4333-8444-555555555555";

function scene(app: App, project: string): void {
  const at = (m: number) => `2026-12-19T09:${String(m).padStart(2, "0")}:00Z`;
  const first = { id: "m1", from: "builder-1", to: null, category: "progress", message: "Starting on #5", timestamp: at(1), project_root: project };
  const local = (doc: Record<string, unknown>) => ({ contract: "local-read/1", ...doc });
  const scenario = {
    bus: {
      agents: [{ agent_id: "builder-1", role: "builder", status: "working", status_message: "running the tests", project_root: project, last_active: at(2) }],
      messages: [first],
      projects: { [project]: { messages: [first] } },
    },
    service: {
      routes: [
        { method: "GET", path: "/v1/local/chat/channels", kind: "chat.channels", json: local({ kind: "chat.channels", channels: [{ id: CHANNEL, name: "general" }] }) },
        { method: "GET", path: "/v1/local/chat/messages/{id}", kind: "chat.messages", params: ["channel_id"], json: local({ kind: "chat.messages", messages: [{ id: "c1", author_name: "Pat Lee", body: "Morning, all", created_at: at(0) }] }) },
        { method: "POST", path: "/v1/local/chat/prepare", kind: "chat.prepare", team: "chat.prepare", kinds: ["post", "dm"] },
        { method: "POST", path: "/v1/local/chat/post", kind: "chat.post", team: "chat.post" },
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
    cli: [{ args: ["cloud", "status", "--json"], json: { connected: true, available: true, instance: { id: "11111111-2222-4333-8444-555555555555" } } }],
  };
  writeFileSync(join(app.root, "cor-vex-scenario.json"), JSON.stringify(scenario));
}

test("a watched project's bus message arrives; posting to agents and to the team's chat", () =>
  withApp({ name: "team-bus", fakes: ["cor-vex"], home: { "app/README.md": "the project\n" } }, async (app) => {
    const project = join(app.home, "app");
    scene(app, project);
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
    // The message the stream brought is still there after the list was read again.
    expect(await app.texts("[data-testid=bus-messages] .bus-msg-text")).toEqual(["Starting on #5", "Did the login test pass?"]);
    await app.screenshot("bus");
  }));
