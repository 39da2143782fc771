// The real agent CLIs that tests/peers pins (Claude Code, Qwen Code, Gemini
// CLI, Codex through its ACP adapter), and the project's stand-in for their
// model services on the loopback (tests/peers/model-standin.mjs). A flow starts the stand-in, seeds the
// run's private HOME with each CLI's settings pointing at it (every
// update check, telemetry and other traffic off), and puts the CLIs on the
// run's PATH under their own names.
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync, renameSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { paths } from "./app";
import { firstLine, processesMarked, spawnOwned, type Owned } from "./processes";

// One scripted answer of the stand-in (see the top of model-standin.mjs).
export interface Step {
  text?: string;
  // `namespace`: the group of a tool offered in one (Codex's "mcp__<server>").
  tool?: { name: string; input: Record<string, unknown>; id?: string; namespace?: string };
  error?: { status?: number; type?: string; message?: string };
  usage?: { input_tokens?: number; output_tokens?: number };
  // Answers every later request too.
  sticky?: boolean;
}

export interface StandinScenario {
  // Another value than the last script's starts both lists again.
  round?: number;
  anthropic?: Step[];
  openai?: Step[];
  // The Responses API (Codex).
  responses?: Step[];
  gemini?: Step[];
}

export type StandinApi = "anthropic" | "openai" | "responses" | "gemini";

// One request the stand-in received.
export interface StandinRequest {
  n: number;
  api: StandinApi | null;
  method: string;
  path: string;
  main: boolean;
  step: number | null;
  unscripted: boolean;
  headers: Record<string, string>;
  body: unknown;
}

// The key the CLIs send; the stand-in takes any.
export const STANDIN_KEY = "sk-standin-0123456789abcdefghij";
export const QWEN_MODEL = "standin";
export const CODEX_MODEL = "standin";
// Gemini CLI looks its model up among the ones it knows.
export const GEMINI_MODEL = "gemini-2.5-flash";

export interface RealPrograms {
  claude: string;
  qwen: string;
  gemini: string;
  // The catalogue's Codex adapter; it runs the Codex of its own package.
  codexAcp: string;
}

// The pinned CLIs, or a failure that says how to install them.
export function realPrograms(source: string): RealPrograms {
  const peers = join(source, "tests", "peers", "node_modules");
  // Claude Code's package only wraps the native program that its platform
  // package carries; the install script that would copy it into place does
  // not run (--ignore-scripts), so the program is taken from there.
  const claude = join(peers, "@anthropic-ai", "claude-code-linux-x64", "claude");
  const qwen = join(peers, "@qwen-code", "qwen-code", "cli-entry.js");
  const gemini = join(peers, "@google", "gemini-cli", "bundle", "gemini.js");
  const codexAcp = join(peers, "@agentclientprotocol", "codex-acp", "dist", "index.js");
  // The native Codex that the adapter's own @openai/codex starts.
  const codex = join(peers, "@openai", "codex-linux-x64", "vendor", "x86_64-unknown-linux-musl", "bin", "codex");
  for (const program of [claude, qwen, gemini, codexAcp, codex])
    if (!existsSync(program)) throw new Error(`${program} is missing: run npm ci --ignore-scripts --no-audit --no-fund --prefix tests/peers`);
  return { claude, qwen, gemini, codexAcp };
}

export class Standin {
  private constructor(
    readonly folder: string,
    readonly port: number,
    private readonly owned: Owned,
  ) {}

  static async start(source: string): Promise<Standin> {
    const folder = mkdtempSync(join(tmpdir(), "corvex-standin-"));
    writeFileSync(join(folder, "scenario.json"), "{}");
    const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: folder };
    const owned = spawnOwned(
      "model stand-in",
      process.execPath,
      [join(source, "tests", "peers", "model-standin.mjs"), "--scenario", join(folder, "scenario.json"), "--log", join(folder, "requests.jsonl")],
      { env, log: join(folder, "standin.log"), pipeStdout: true },
    );
    try {
      const line = await firstLine(owned, 20_000);
      const port = Number(/^listening (\d+)$/.exec(line.trim())?.[1]);
      if (!port) throw new Error(`the stand-in said ${JSON.stringify(line)}`);
      return new Standin(folder, port, owned);
    } catch (error) {
      await owned.stop();
      rmSync(folder, { recursive: true, force: true });
      throw error;
    }
  }

  get base(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  // Replaces the script; the stand-in reads it on every request.
  script(doc: StandinScenario): void {
    const file = join(this.folder, "scenario.json");
    writeFileSync(`${file}.tmp`, JSON.stringify(doc, null, 2));
    renameSync(`${file}.tmp`, file);
  }

  // Every request so far, in order.
  requests(): StandinRequest[] {
    const file = join(this.folder, "requests.jsonl");
    if (!existsSync(file)) return [];
    const text = readFileSync(file, "utf8");
    return text
      .slice(0, text.lastIndexOf("\n") + 1)
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l) as StandinRequest);
  }

  // The requests of the agent's own loop for one API.
  main(api: StandinApi): StandinRequest[] {
    return this.requests().filter((r) => r.api === api && r.main);
  }

  // Ends the stand-in; its request log is kept beside the flow's failure
  // logs (<artifacts>/<flow>/standin-requests.jsonl) when the flow failed.
  async stop(flow?: string, failed = false): Promise<void> {
    await this.owned.stop();
    const log = join(this.folder, "requests.jsonl");
    if (flow && failed && existsSync(log)) {
      const kept = join(paths().artifacts, flow);
      mkdirSync(kept, { recursive: true });
      copyFileSync(log, join(kept, "standin-requests.jsonl"));
    }
    rmSync(this.folder, { recursive: true, force: true });
  }
}

// Claude Code's own settings and state in a fresh HOME, so that it talks
// only to the stand-in and shows none of its first-run screens:
// ~/.claude/settings.json gives its environment (the address, the key, and
// every non-essential call off), ~/.claude.json marks the onboarding done,
// the key approved and the folder trusted.
export function claudeHome(standin: Standin, trusted: string[] = []): Record<string, string> {
  const env = {
    ANTHROPIC_BASE_URL: standin.base,
    ANTHROPIC_API_KEY: STANDIN_KEY,
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_AUTOUPDATER: "1",
    DISABLE_TELEMETRY: "1",
    DISABLE_ERROR_REPORTING: "1",
    DISABLE_BUG_COMMAND: "1",
    CLAUDE_CODE_DISABLE_TERMINAL_TITLE: "1",
  };
  const projects = Object.fromEntries(trusted.map((p) => [p, { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true }]));
  return {
    ".claude/settings.json": JSON.stringify({ env, autoUpdates: false }, null, 2),
    ".claude.json": JSON.stringify(
      {
        hasCompletedOnboarding: true,
        lastOnboardingVersion: "2.1.328",
        theme: "dark",
        autoUpdates: false,
        customApiKeyResponses: { approved: [STANDIN_KEY.slice(-20)], rejected: [] },
        projects,
      },
      null,
      2,
    ),
  };
}

// Qwen Code's user settings in a fresh HOME: its OpenAI-compatible provider
// is the stand-in, its tools ask first ("default": no model classifier
// deciding), and usage statistics, telemetry, update checks, memory
// extraction and follow-up suggestions are off.
export function qwenHome(standin: Standin): Record<string, string> {
  const settings = {
    env: { STANDIN_API_KEY: STANDIN_KEY },
    modelProviders: {
      openai: [{ id: QWEN_MODEL, name: "Stand-in", envKey: "STANDIN_API_KEY", baseUrl: `${standin.base}/v1`, generationConfig: { maxRetries: 0 } }],
    },
    security: { auth: { selectedType: "openai" } },
    model: { name: QWEN_MODEL },
    tools: { approvalMode: "default" },
    privacy: { usageStatisticsEnabled: false },
    telemetry: { enabled: false },
    general: { enableAutoUpdate: false },
    ui: { enableFollowupSuggestions: false },
    memory: { enableManagedAutoMemory: false, enableManagedAutoDream: false, enableAutoSkill: false },
  };
  return { ".qwen/settings.json": JSON.stringify(settings, null, 2) };
}

// Gemini CLI's user settings in a fresh HOME: the Gemini API with the
// stand-in's key and address (~/.gemini/.env, which it reads at start; its
// tools ask first by its own default), folder trust off (the flow's folders
// are made after these files, and an untrusted folder ignores that .env),
// and usage statistics, telemetry and update checks off.
export function geminiHome(standin: Standin): Record<string, string> {
  const settings = {
    security: { auth: { selectedType: "gemini-api-key" }, folderTrust: { enabled: false } },
    model: { name: GEMINI_MODEL },
    general: { enableAutoUpdate: false, enableAutoUpdateNotification: false },
    privacy: { usageStatisticsEnabled: false },
    telemetry: { enabled: false },
  };
  return {
    ".gemini/settings.json": JSON.stringify(settings, null, 2),
    ".gemini/.env": `GEMINI_API_KEY=${STANDIN_KEY}\nGOOGLE_GEMINI_BASE_URL=${standin.base}\n`,
  };
}

// Codex's configuration in a fresh HOME (its CODEX_HOME is ~/.codex): a
// model provider on the stand-in's Responses API with the key in the file
// (no sign-in), no retries, and update checks, analytics, feedback, plugins
// and apps off.
// Approvals and the sandbox are left to the adapter's mode.
export function codexHome(standin: Standin): Record<string, string> {
  const config = [
    `model = "${CODEX_MODEL}"`,
    `model_provider = "standin"`,
    `check_for_update_on_startup = false`,
    ``,
    `[model_providers.standin]`,
    `name = "Stand-in"`,
    `base_url = "${standin.base}/v1"`,
    `experimental_bearer_token = "${STANDIN_KEY}"`,
    `wire_api = "responses"`,
    `request_max_retries = 0`,
    `stream_max_retries = 0`,
    ``,
    `[analytics]`,
    `enabled = false`,
    ``,
    `[feedback]`,
    `enabled = false`,
    ``,
    // The plugin catalogue and the apps would be fetched from the maker's
    // service and GitHub at every start.
    `[features]`,
    `plugins = false`,
    `apps = false`,
    ``,
  ];
  return { ".codex/config.toml": config.join("\n") };
}

// The processes of the run (their environment names its tree, `marker`)
// whose program is `program` or whose command line names it, now.
export function runProcesses(marker: string, program: string): number[] {
  return processesMarked(marker)
    .map((p) => p.pid)
    .filter((pid) => {
      // The run's supervisor names the program among its arguments; it is not the program.
      if (supervisorOfRun(pid)) return false;
      try {
        if (readlinkSync(`/proc/${pid}/exe`) === program) return true;
      } catch {
        // gone, or its program not readable
      }
      try {
        // A script runs as its interpreter, named by a link (the run's bin/qwen).
        return readFileSync(`/proc/${pid}/cmdline`, "latin1")
          .split("\0")
          .some((arg) => arg === program || (arg.startsWith("/") && existsSync(arg) && realpathSync(arg) === program));
      } catch {
        return false;
      }
    });
}

// Whether `pid` is the app's supervisor of a driven run (the word "supervise").
export function supervisorOfRun(pid: number): boolean {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0")[1] === "supervise";
  } catch {
    return false;
  }
}

// The descendants of `pid` now (children, their children, ...).
export function descendants(pid: number): number[] {
  const parent = new Map<number, number>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "latin1");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parent.set(Number(entry), ppid);
    } catch {
      // gone meanwhile
    }
  }
  const found: number[] = [];
  const frontier = [pid];
  while (frontier.length) {
    const at = frontier.pop()!;
    for (const [child, ppid] of parent) if (ppid === at && !found.includes(child)) {
      found.push(child);
      frontier.push(child);
    }
  }
  return found;
}

export function alive(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

// Starts the stand-in, runs `body`, and ends the stand-in whatever happens
// (keeping its request log when the body failed).
export async function withStandin(flow: string, body: (standin: Standin) => Promise<void>): Promise<void> {
  const standin = await Standin.start(paths().source);
  let failed = true;
  try {
    await body(standin);
    failed = false;
  } finally {
    await standin.stop(flow, failed);
  }
}
