// An agent built on the public ACP SDK, run by real node as a test peer of
// our protocol client (tests/acp/sdk_peer_test.cpp). What the SDK handed
// back for each of its own requests is appended as one JSON line to the
// file named by PEER_LOG, so a test sees the answers as the SDK parsed them.
//
// The first text of a prompt picks the turn:
//   "work"  two message chunks, a tool call, a permission question the
//           person answers, a second one withdrawn when the client sends the
//           notification "_peer/withdraw", a file read and write, a terminal
//           run to its end, the tool call completed, then "end_turn";
//   "wait"  one chunk, then waits for session/cancel and ends "cancelled".
import { appendFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const logFile = process.env.PEER_LOG;
function log(entry) {
    if (logFile) appendFileSync(logFile, JSON.stringify(entry) + "\n");
}

const cwds = new Map();     // session id -> working folder
const cancels = new Map();  // session id -> resolves the waiting turn
let withdraw = () => {};
let sessions = 0;

const options = [
    { optionId: "allow", name: "Allow", kind: "allow_once" },
    { optionId: "reject", name: "Reject", kind: "reject_once" },
];

async function work(client, sessionId) {
    const cwd = cwds.get(sessionId);
    const say = (update) => client.notify("session/update", { sessionId, update });
    await say({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Reading " } });
    await say({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "the notes." } });
    const toolCall = { toolCallId: "call-1", title: "Edit notes.txt", kind: "edit", status: "pending" };
    await say({ sessionUpdate: "tool_call", ...toolCall, locations: [{ path: `${cwd}/notes.txt` }] });

    const answered = await client.request("session/request_permission", { sessionId, toolCall, options });
    log({ step: "answered", outcome: answered.outcome });

    const abort = new AbortController();
    withdraw = () => abort.abort();
    const withdrawn = await client.request(
        "session/request_permission",
        { sessionId, toolCall: { toolCallId: "call-2", title: "Delete notes.txt", kind: "delete" }, options },
        { cancellationSignal: abort.signal });
    log({ step: "withdrawn", outcome: withdrawn.outcome });

    const read = await client.request("fs/read_text_file", { sessionId, path: `${cwd}/notes.txt` });
    log({ step: "read", content: read.content });
    const wrote = await client.request("fs/write_text_file", { sessionId, path: `${cwd}/out.txt`, content: read.content.toUpperCase() });
    log({ step: "wrote", result: wrote ?? null });

    const terminal = await client.createTerminal({ sessionId, command: "printf", args: ["built %s\\n", "ok"], cwd });
    const exit = await terminal.waitForExit();
    const output = await terminal.currentOutput();
    await terminal.release();
    log({ step: "terminal", exit, output: output.output });

    await say({ sessionUpdate: "tool_call_update", toolCallId: "call-1", status: "completed",
                content: [{ type: "content", content: { type: "text", text: "done" } }] });
    return { stopReason: "end_turn" };
}

const app = acp.agent({ name: "sdk-peer" })
    .onRequest("initialize", ({ params }) => {
        log({ step: "initialize", clientCapabilities: params.clientCapabilities ?? null });
        return { protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: { loadSession: false }, authMethods: [] };
    })
    .onRequest("session/new", ({ params }) => {
        const sessionId = `peer-${++sessions}`;
        cwds.set(sessionId, params.cwd);
        return { sessionId };
    })
    .onRequest("session/prompt", async ({ params, client }) => {
        const first = params.prompt.find((b) => b.type === "text");
        const text = first ? first.text : "";
        if (text === "work") return work(client, params.sessionId);
        await client.notify("session/update", {
            sessionId: params.sessionId,
            update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Waiting" } },
        });
        await new Promise((resolve) => cancels.set(params.sessionId, resolve));
        log({ step: "cancelled" });
        return { stopReason: "cancelled" };
    })
    .onNotification("session/cancel", ({ params }) => {
        cancels.get(params.sessionId)?.();
    })
    .onNotification("_peer/withdraw", (p) => p ?? {}, () => withdraw());

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
