// A real MCP client over stdio against the app's "mcp" sub-program: it
// starts the program, connects, lists the tools, calls one, pings, and
// closes; each step's outcome is one JSON line on standard output.
//   node mcp-stdio-client.mjs <tool> <program> [argument ...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [tool, command, ...args] = process.argv.slice(2);
const say = (step, value) => process.stdout.write(JSON.stringify({ step, value }) + "\n");

// The whole environment: the program finds the app through HOME and the XDG folders.
const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "pipe" });
const client = new Client({ name: "corvex-test", version: "1.0.0" });
try {
  await client.connect(transport);
  say("connected", { server: client.getServerVersion(), pid: transport.pid });
  const listed = await client.listTools();
  say("tools", listed.tools.map((t) => t.name));
  const called = await client.callTool({ name: tool, arguments: { folder: "api" } });
  say("call", called);
  say("ping", await client.ping());
} catch (e) {
  say("error", String(e && e.message ? e.message : e));
} finally {
  await client.close();
  say("closed", true);
}
