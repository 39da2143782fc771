// A real MCP client over stdio against the app's "mcp" sub-program for the
// tool catalogue: it lists the tools (the SDK parses every definition), then
// makes one call with fitting arguments and one with arguments that do not
// fit; each step's outcome is one JSON line on standard output.
//   node mcp-catalogue-client.mjs <good tool> <good arguments> <bad tool> <bad arguments> <program> [argument ...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [goodTool, goodArgs, badTool, badArgs, command, ...args] = process.argv.slice(2);
const say = (step, value) => process.stdout.write(JSON.stringify({ step, value }) + "\n");

const transport = new StdioClientTransport({ command, args, env: { ...process.env }, stderr: "pipe" });
const client = new Client({ name: "corvex-test", version: "1.0.0" });
try {
  await client.connect(transport);
  say("connected", { server: client.getServerVersion() });
  const listed = await client.listTools();
  say("tools", listed.tools);
  say("good", await client.callTool({ name: goodTool, arguments: JSON.parse(goodArgs) }));
  say("bad", await client.callTool({ name: badTool, arguments: JSON.parse(badArgs) }));
} catch (e) {
  say("error", String(e && e.message ? e.message : e));
} finally {
  await client.close();
  say("closed", true);
}
