// A real MCP client over Streamable HTTP against the app's endpoint: it
// connects, lists the tools, calls one, pings, and ends its session; each
// step's outcome is one JSON line on standard output.
//   node mcp-http-client.mjs <url> <tool> [header=value ...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, tool, ...pairs] = process.argv.slice(2);
const headers = Object.fromEntries(pairs.map((p) => [p.slice(0, p.indexOf("=")), p.slice(p.indexOf("=") + 1)]));
const say = (step, value) => process.stdout.write(JSON.stringify({ step, value }) + "\n");

const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
const client = new Client({ name: "corvex-test", version: "1.0.0" });
try {
  await client.connect(transport);
  say("connected", { server: client.getServerVersion(), session: transport.sessionId ?? null });
  const listed = await client.listTools();
  say("tools", listed.tools.map((t) => t.name));
  const called = await client.callTool({ name: tool, arguments: { folder: "api" } });
  say("call", called);
  say("ping", await client.ping());
  await transport.terminateSession();
  say("terminated", true);
} catch (e) {
  say("error", String(e && e.message ? e.message : e));
} finally {
  await client.close();
}
