// The real agent CLIs (Claude Code, and Qwen Code, Gemini CLI and Codex's
// adapter over ACP), run with the settings the real-* flows seed, open
// sockets to nothing but the stand-in model service. Each runs one turn
// with a shell tool under strace, which records every connect() and every
// datagram sent to an address by any of their processes and threads (a DNS
// look-up, a telemetry post, an update check would each show), and the
// addresses are checked: internet ones must all be the stand-in's.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { expect, test } from "vitest";
import { paths, waitFor } from "../harness/app";
import { claudeHome, codexHome, geminiHome, qwenHome, realPrograms, type Standin, withStandin } from "../harness/real-agents";

// The internet addresses (family, address, port) and the other families a
// trace names in connect(), sendto() and sendmsg().
function addressesIn(trace: string): { inet: string[]; other: string[] } {
  const inet: string[] = [];
  const other: string[] = [];
  for (const line of trace.split("\n")) {
    if (!/\b(connect|sendto|sendmsg)\(/.test(line)) continue;
    for (const m of line.matchAll(/sa_family=(AF_[A-Z0-9]+)([^}]*)/g)) {
      const [family, rest] = [m[1]!, m[2]!];
      if (family === "AF_INET") {
        const port = /sin_port=htons\((\d+)\)/.exec(rest)?.[1];
        const address = /sin_addr=inet_addr\("([^"]+)"\)/.exec(rest)?.[1];
        inet.push(`${address}:${port}`);
      } else if (family === "AF_INET6") {
        const port = /sin6_port=htons\((\d+)\)/.exec(rest)?.[1];
        const address = /inet_pton\(AF_INET6, "([^"]+)"/.exec(rest)?.[1];
        inet.push(`[${address}]:${port}`);
      } else other.push(family);
    }
  }
  return { inet, other };
}

function traced(home: string, trace: string, program: string, args: string[], cwd: string, more: Record<string, string> = {}) {
  const env = { PATH: `${dirname(process.execPath)}:/usr/bin:/bin`, HOME: home, LANG: "C.UTF-8", ...more };
  const child = spawn("strace", ["-f", "-qq", "-e", "trace=connect,sendto,sendmsg", "-e", "signal=none", "-o", trace, "--", program, ...args], {
    cwd,
    env,
    detached: true,
    stdio: ["pipe", "pipe", "pipe"],
  });
  let err = "";
  child.stderr.on("data", (d: Buffer) => (err += d.toString()));
  const exited = new Promise<number | string>((r) => child.once("exit", (code, signal) => r(code ?? signal ?? "?")));
  const kill = async () => {
    try {
      process.kill(-child.pid!, "SIGKILL");
    } catch {
      // ended already
    }
    await exited;
  };
  return { child, exited, kill, stderr: () => err };
}

async function claudeTurn(standin: Standin, root: string, claude: string): Promise<void> {
  const home = join(root, "claude-home");
  const work = join(root, "claude-work");
  for (const [file, text] of Object.entries(claudeHome(standin))) {
    mkdirSync(dirname(join(home, file)), { recursive: true });
    writeFileSync(join(home, file), text);
  }
  mkdirSync(work);
  const run = traced(home, join(root, "claude.trace"), claude, ["-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose", "--allowedTools", "Bash"], work);
  try {
    const lines: Array<Record<string, unknown>> = [];
    createInterface({ input: run.child.stdout }).on("line", (l) => {
      try {
        lines.push(JSON.parse(l) as Record<string, unknown>);
      } catch {
        // not a stream line
      }
    });
    run.child.stdin.write(`${JSON.stringify({ type: "user", message: { role: "user", content: "Write made.txt" } })}\n`);
    await waitFor("Claude Code's result", () => lines.find((l) => l.type === "result") ?? (run.child.exitCode !== null && `ended: ${run.stderr()}`), 90_000);
    expect(lines.find((l) => l.type === "result")).toMatchObject({ subtype: "success", is_error: false });
    run.child.stdin.end();
    await Promise.race([run.exited, waitFor("Claude Code's end at the end of its input", () => run.child.exitCode !== null, 60_000)]);
    expect(readFileSync(join(work, "made.txt"), "utf8")).toBe("made\n");
  } finally {
    await run.kill();
  }
}

// One turn of an agent over ACP, as the app starts it: `args` after node,
// `env` the catalogue's launch variables.
interface AcpAgent {
  cli: string;
  name: string;
  homeFiles: Record<string, string>;
  args: string[];
  env?: Record<string, string>;
}

async function acpTurn(root: string, agent: AcpAgent): Promise<void> {
  const { cli, name } = agent;
  const home = join(root, `${cli}-home`);
  const work = join(root, `${cli}-work`);
  for (const [file, text] of Object.entries(agent.homeFiles)) {
    mkdirSync(dirname(join(home, file)), { recursive: true });
    writeFileSync(join(home, file), text);
  }
  mkdirSync(work);
  const run = traced(home, join(root, `${cli}.trace`), process.execPath, agent.args, work, agent.env);
  try {
    let next = 0;
    const answers = new Map<number, unknown>();
    const asked: string[] = [];
    const send = (m: object) => run.child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", ...m })}\n`);
    createInterface({ input: run.child.stdout }).on("line", (l) => {
      let m: { id?: number; method?: string; params?: { options?: Array<{ optionId: string; kind: string }> }; result?: unknown; error?: unknown };
      try {
        m = JSON.parse(l);
      } catch {
        return;
      }
      if (m.method === "session/request_permission") {
        asked.push(m.method);
        const allow = m.params!.options!.find((o) => o.kind === "allow_once")!;
        send({ id: m.id, result: { outcome: { outcome: "selected", optionId: allow.optionId } } });
      } else if (m.method !== undefined && m.id !== undefined) send({ id: m.id, result: null });
      else if (m.id !== undefined) answers.set(m.id, m.result ?? { error: m.error });
    });
    const call = async (method: string, params: object) => {
      const id = ++next;
      send({ id, method, params });
      return waitFor(`${name}'s answer to ${method}`, () => answers.get(id) ?? (run.child.exitCode !== null && `ended: ${run.stderr()}`), 90_000);
    };
    await call("initialize", { protocolVersion: 1, clientCapabilities: { fs: { readTextFile: false, writeTextFile: false } } });
    const session = (await call("session/new", { cwd: work, mcpServers: [] })) as { sessionId: string };
    const done = (await call("session/prompt", { sessionId: session.sessionId, prompt: [{ type: "text", text: "Write made.txt" }] })) as { stopReason: string };
    expect(done.stopReason, name).toBe("end_turn");
    expect(asked, name).toEqual(["session/request_permission"]);
    expect(readFileSync(join(work, "made.txt"), "utf8")).toBe("made\n");
  } finally {
    await run.kill();
  }
}

test("the real CLIs reach nothing but the stand-in", () =>
  withStandin("real-offline", async (standin) => {
    if (spawnSync("strace", ["-V"]).status !== 0) throw new Error("strace is missing (Debian's strace)");
    const programs = realPrograms(paths().source);
    standin.script({
      anthropic: [{ tool: { name: "Bash", input: { command: "echo made > made.txt", description: "Write made.txt" } } }, { text: "Wrote it." }],
      openai: [{ tool: { name: "run_shell_command", input: { command: "echo made > made.txt", description: "Write made.txt" } } }, { text: "Wrote it." }],
      gemini: [{ tool: { name: "run_shell_command", input: { command: "echo made > made.txt", description: "Write made.txt" } } }, { text: "Wrote it." }],
      responses: [
        { tool: { name: "exec_command", input: { cmd: "echo made > made.txt", sandbox_permissions: "require_escalated", justification: "Write made.txt" } } },
        { text: "Wrote it." },
      ],
    });
    const root = mkdtempSync(join(tmpdir(), "corvex-offline-"));
    try {
      await claudeTurn(standin, root, programs.claude);
      const agents: AcpAgent[] = [
        { cli: "qwen", name: "Qwen Code", homeFiles: qwenHome(standin), args: [programs.qwen, "--acp"] },
        { cli: "gemini", name: "Gemini CLI", homeFiles: geminiHome(standin), args: [programs.gemini, "--experimental-acp"] },
        // The catalogue starts the adapter in Read-only.
        { cli: "codex", name: "Codex", homeFiles: codexHome(standin), args: [programs.codexAcp], env: { INITIAL_AGENT_MODE: "read-only" } },
      ];
      for (const agent of agents) await acpTurn(root, agent);
      const mine = `127.0.0.1:${standin.port}`;
      for (const cli of ["claude", ...agents.map((a) => a.cli)]) {
        const trace = join(root, `${cli}.trace`);
        expect(existsSync(trace)).toBe(true);
        const { inet } = addressesIn(readFileSync(trace, "utf8"));
        // Each reached the stand-in, and nothing else.
        expect(inet, cli).toContain(mine);
        expect(inet.filter((a) => a !== mine), cli).toEqual([]);
      }
      // Every CLI's own loop ran against the script, and nothing was left unscripted.
      for (const api of ["anthropic", "openai", "gemini", "responses"] as const) expect(standin.main(api), api).toHaveLength(2);
      expect(standin.requests().filter((r) => r.unscripted)).toEqual([]);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  }));

// The parser itself, on the shapes strace prints.
test("the trace's addresses are read for every family", () => {
  const trace = [
    '101 connect(12, {sa_family=AF_INET, sin_port=htons(4711), sin_addr=inet_addr("127.0.0.1")}, 16) = 0',
    '102 connect(13, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "2001:db8::1", &sin6_addr), sin6_scope_id=0}, 28) = -1 ENETUNREACH',
    '103 sendto(5, "\\x12", 40, MSG_NOSIGNAL, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("192.0.2.53")}, 16) = 40',
    '104 connect(7, {sa_family=AF_UNIX, sun_path="/tmp/cc-socks/1.sock"}, 110) = 0',
    "105 read(3, ...) = 10",
  ].join("\n");
  expect(addressesIn(trace)).toEqual({ inet: ["127.0.0.1:4711", "[2001:db8::1]:443", "192.0.2.53:53"], other: ["AF_UNIX"] });
});
