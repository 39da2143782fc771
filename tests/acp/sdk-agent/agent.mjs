// A small agent built on the public ACP SDK: a peer this project did not
// write, for the end-to-end test of the protocol client.
//
// A prompt streams a thought and a message, asks for permission to run a
// tool, reports the tool when allowed, and then works until the client
// cancels the turn.
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const cancelled = new Map(); // sessionId -> resolve of the running turn

const app = acp
  .agent({ name: "corvex-test-agent" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: { loadSession: false, promptCapabilities: { image: true } },
  }))
  .onRequest(acp.methods.agent.session.new, () => ({
    sessionId: "sdk-session-1",
    modes: {
      currentModeId: "default",
      availableModes: [
        { id: "default", name: "Default" },
        { id: "plan", name: "Plan" },
      ],
    },
  }))
  .onRequest(acp.methods.agent.session.setMode, () => ({}))
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const sessionId = params.sessionId;
    const said = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join(" ");
    const update = (u) => client.notify(acp.methods.client.session.update, { sessionId, update: u });

    await update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "thinking about " + said } });
    await update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "I will run the tests." } });
    const toolCall = { toolCallId: "call-1", title: "Run tests", kind: "execute", status: "pending", rawInput: { command: ["make", "test"] } };
    const answer = await client.request(acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall,
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "deny", name: "Deny", kind: "reject_once" },
      ],
    });
    if (answer.outcome.outcome === "selected" && answer.outcome.optionId === "allow") {
      await update({ sessionUpdate: "tool_call", ...toolCall, status: "in_progress" });
      await update({
        sessionUpdate: "tool_call_update",
        toolCallId: "call-1",
        status: "completed",
        content: [{ type: "content", content: { type: "text", text: "all tests passed" } }],
      });
    }
    // Work on until the client cancels the turn.
    await new Promise((resolve) => cancelled.set(sessionId, resolve));
    return { stopReason: "cancelled" };
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    const resolve = cancelled.get(params.sessionId);
    if (resolve) resolve();
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
