// The bridge's command shapes as the compiler sees them, held against what
// the native side reads (`invoke --args`, the commands' declarations, which
// every read of a handler is held to) and
// what it answers (`invoke` run on small fixtures), so that a wrong argument
// name or type fails here instead of in a view.
import { execFile, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import ts from "typescript";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SHELL_CALLS } from "./commands";

const WEB = join(__dirname, "../..");

// One argument as the native side is declared to read it (`invoke --args`).
interface NativeArg {
  name: string;
  type: string; // the C++ type read
  required: boolean;
  as_written: boolean;
}

type NativeArgs = Record<string, { args: NativeArg[] }>;

// A program over the page's sources plus one extra file of our own, whose
// diagnostics are the extra file's only.
class Shapes {
  readonly program: ts.Program;
  readonly checker: ts.TypeChecker;
  private readonly extraName: string;

  constructor(extra = "") {
    const config = ts.readConfigFile(join(WEB, "tsconfig.json"), (p) => ts.sys.readFile(p));
    const options = ts.parseJsonConfigFileContent(config.config, ts.sys, WEB).options;
    options.types = [];
    this.extraName = join(WEB, "src/bridge/__shapes_probe__.ts");
    const host = ts.createCompilerHost(options, true);
    const getSourceFile = host.getSourceFile.bind(host);
    host.getSourceFile = (name, version, onError, create) =>
      name === this.extraName
        ? ts.createSourceFile(name, extra, version, true)
        : getSourceFile(name, version, onError, create);
    const fileExists = host.fileExists.bind(host);
    host.fileExists = (name) => name === this.extraName || fileExists(name);
    this.program = ts.createProgram([join(WEB, "src/bridge/commands/index.ts"), this.extraName], options, host);
    this.checker = this.program.getTypeChecker();
  }

  // Each command's `args` type, by command name.
  commandArgs(): Map<string, ts.Type> {
    const index = this.program.getSourceFile(join(WEB, "src/bridge/commands/index.ts"));
    const moduleSymbol = index && this.checker.getSymbolAtLocation(index);
    const commands = moduleSymbol && this.checker.getExportsOfModule(moduleSymbol).find((s) => s.name === "Commands");
    if (!commands) throw new Error("commands/index.ts exports no Commands type");
    const type = this.checker.getDeclaredTypeOfSymbol(commands);
    const out = new Map<string, ts.Type>();
    for (const row of this.checker.getPropertiesOfType(type)) {
      const cmd = this.checker.getTypeOfSymbol(row);
      const args = cmd.getProperty("args");
      if (!args) throw new Error(`${row.name} is not a Cmd row`);
      out.set(row.name, this.checker.getTypeOfSymbol(args));
    }
    return out;
  }

  // A type alias the extra file declares.
  probeType(name: string): ts.Type {
    const file = this.program.getSourceFile(this.extraName);
    const alias = file?.statements.find((st): st is ts.TypeAliasDeclaration => ts.isTypeAliasDeclaration(st) && st.name.text === name);
    if (!alias) throw new Error(`the probe declares no type ${name}`);
    return this.checker.getTypeAtLocation(alias.name);
  }

  // The extra file's type errors, each as "line: message".
  probeErrors(): string[] {
    const file = this.program.getSourceFile(this.extraName);
    if (!file) throw new Error("the probe file was not loaded");
    return this.program.getSemanticDiagnostics(file).map((d) => {
      const line = d.start === undefined ? 0 : file.getLineAndCharacterOfPosition(d.start).line + 1;
      return `${line}: ${ts.flattenDiagnosticMessageText(d.messageText, " ")}`;
    });
  }

  // The differences between what the native side reads and what the page's
  // `args` type sends, as sentences; none when they agree.
  argDifferences(command: string, page: ts.Type, native: NativeArg[]): string[] {
    const c = this.checker;
    const out: string[] = [];
    const props = page.flags & ts.TypeFlags.Void ? [] : c.getPropertiesOfType(page);
    if (!(page.flags & (ts.TypeFlags.Void | ts.TypeFlags.Object | ts.TypeFlags.Intersection))) {
      return [`${command}: the page's arguments are ${c.typeToString(page)}, not an object`];
    }
    if (!(page.flags & ts.TypeFlags.Void) && c.getIndexInfosOfType(page).length > 0) {
      out.push(`${command}: the page's arguments take any member, so a wrong name would pass`);
    }
    const byName = new Map(props.map((p) => [p.name, p]));
    for (const arg of native) {
      const prop = byName.get(arg.name);
      byName.delete(arg.name);
      if (!prop) {
        if (arg.required) out.push(`${command}: the native side requires \`${arg.name}\`, which the page does not send`);
        else out.push(`${command}: the native side reads \`${arg.name}\` (optional), which the page's type lacks`);
        continue;
      }
      const optional = (prop.flags & ts.SymbolFlags.Optional) !== 0;
      const full = c.getTypeOfSymbol(prop);
      const parts = members(full);
      const nullable = optional || parts.some((t) => t.flags & (ts.TypeFlags.Null | ts.TypeFlags.Undefined));
      const value = parts.filter((t) => !(t.flags & (ts.TypeFlags.Null | ts.TypeFlags.Undefined)));
      const mismatch = this.typeMismatch(parseCpp(arg.type), value);
      if (mismatch) out.push(`${command}: \`${arg.name}\` is read as ${arg.type}, but the page sends ${c.typeToString(full)} (${mismatch})`);
      if (arg.required && nullable && !acceptsNull(parseCpp(arg.type))) {
        out.push(`${command}: \`${arg.name}\` is required by the native side, but the page's type lets it be absent or null`);
      }
    }
    for (const name of byName.keys()) out.push(`${command}: the page sends \`${name}\`, which the native side does not read`);
    return out;
  }

  // Why the non-null members `value` of a page type do not fit the C++ type, or "".
  private typeMismatch(cpp: CppType, value: ts.Type[]): string {
    const c = this.checker;
    if (cpp.kind === "any") return "";
    if (value.length === 0) return "the page sends only null or nothing";
    if (cpp.kind === "optional") return this.typeMismatch(cpp.of, value);
    for (const t of value) {
      const wrong = (() => {
        switch (cpp.kind) {
          case "string":
            return t.flags & ts.TypeFlags.StringLike ? "" : "expected a string";
          case "number":
            return t.flags & ts.TypeFlags.NumberLike ? "" : "expected a number";
          case "boolean":
            return t.flags & ts.TypeFlags.BooleanLike ? "" : "expected a boolean";
          case "array": {
            if (!c.isArrayType(t) && !c.isTupleType(t)) return "expected an array";
            const items = c.getTypeArguments(t as ts.TypeReference);
            return items.map((item) => this.typeMismatch(cpp.of, members(item))).find((w) => w) ?? "";
          }
          case "tuple": {
            if (!c.isTupleType(t)) return `expected a tuple of ${cpp.of.length}`;
            const items = c.getTypeArguments(t as ts.TypeReference);
            if (items.length !== cpp.of.length) return `expected a tuple of ${cpp.of.length}`;
            return cpp.of.map((item, i) => this.typeMismatch(item, members(items[i]!))).find((w) => w) ?? "";
          }
          case "record":
            return t.flags & ts.TypeFlags.Object && !c.isArrayType(t) && !c.isTupleType(t)
              ? ""
              : `expected an object (${cpp.name})`;
        }
      })();
      if (wrong) return wrong;
    }
    return "";
  }
}

function members(t: ts.Type): ts.Type[] {
  return t.isUnion() ? t.types : [t];
}

type CppType =
  | { kind: "string" | "number" | "boolean" | "any" }
  | { kind: "array" | "optional"; of: CppType }
  | { kind: "tuple"; of: CppType[] }
  | { kind: "record"; name: string };

// C++ types a handler reads that are not what their name suggests: aliases of
// a plain type, and records whose `from_json` reads an array.
const KNOWN: Record<string, CppType> = {
  Pid: { kind: "number" }, // using Pid = std::uint32_t
  SettingPair: { kind: "tuple", of: [{ kind: "string" }, { kind: "string" }] }, // [name, value]
  TouchedArg: { kind: "tuple", of: [{ kind: "string" }, { kind: "string" }, { kind: "string" }] }, // [key, cwd, session]
};

// The page's kind of value for a C++ type a handler reads.
function parseCpp(text: string): CppType {
  const t = text.replace(/\s+/g, "");
  const known = KNOWN[t];
  if (known) return known;
  const inner = /^std::(vector|optional)<(.+)>$/.exec(t);
  if (inner) return { kind: inner[1] === "vector" ? "array" : "optional", of: parseCpp(inner[2]!) };
  if (t === "std::string") return { kind: "string" };
  if (t === "bool") return { kind: "boolean" };
  if (/^(std::)?u?int(8|16|32|64)_t$|^(double|float|int|unsigned|long|std::size_t|size_t)$/.test(t)) return { kind: "number" };
  if (t === "Json" || t === "nlohmann::json") return { kind: "any" };
  if (/^[A-Za-z_][\w:]*$/.test(t)) return { kind: "record", name: t };
  throw new Error(`no page type is known for the C++ type ${text}`);
}

function acceptsNull(t: CppType): boolean {
  return t.kind === "any" || t.kind === "optional";
}

// The invoke tool: CORVEX_INVOKE (ctest sets it) or the usual build folder.
function invokePath(): string {
  const given = process.env["CORVEX_INVOKE"];
  const path = given ?? join(dirname(WEB), "build/invoke");
  if (!existsSync(path)) {
    throw new Error(`The invoke tool is not at ${path}: build the native side or set CORVEX_INVOKE.`);
  }
  return path;
}

describe("argument differences", () => {
  const arg = (name: string, type: string, required = true): NativeArg => ({ name, type, required, as_written: false });
  // Each case: the page's arguments, what the native side reads, and the
  // differences expected (none where the two agree).
  const cases: [string, string, NativeArg[], string[]][] = [
    ["agree", "{ cwd: string; line: number; on?: boolean; host?: string | null }", [arg("cwd", "std::string"), arg("line", "std::uint32_t"), arg("on", "bool", false), arg("host", "std::string", false)], []],
    ["no arguments", "void", [], []],
    ["a name misspelt", "{ cdw: string }", [arg("cwd", "std::string")], ["c: the native side requires `cwd`, which the page does not send", "c: the page sends `cdw`, which the native side does not read"]],
    ["an optional read the page lacks", "{ a: string }", [arg("a", "std::string"), arg("b", "std::string", false)], ["c: the native side reads `b` (optional), which the page's type lacks"]],
    ["a string sent as a number", "{ id: number }", [arg("id", "std::string")], ["c: `id` is read as std::string, but the page sends number (expected a string)"]],
    ["a number sent as a string", "{ n: string }", [arg("n", "std::uint64_t")], ["c: `n` is read as std::uint64_t, but the page sends string (expected a number)"]],
    ["a literal union is its base type", '{ mode: "text" | "symbol"; n: 1 | 2 }', [arg("mode", "std::string"), arg("n", "std::int64_t")], []],
    ["a required read the page may leave out", "{ id?: string }", [arg("id", "std::string")], ["c: `id` is required by the native side, but the page's type lets it be absent or null"]],
    ["a required read the page may send as null", "{ id: string | null }", [arg("id", "std::string")], ["c: `id` is required by the native side, but the page's type lets it be absent or null"]],
    ["null is fine where the native type takes it", "{ v: unknown; o: string | null }", [arg("v", "Json"), arg("o", "std::optional<std::string>")], []],
    ["a list of the wrong items", "{ keep: number[] }", [arg("keep", "std::vector<std::string>")], ["c: `keep` is read as std::vector<std::string>, but the page sends number[] (expected a string)"]],
    ["a list sent as one value", "{ keep: string }", [arg("keep", "std::vector<std::string>")], ["c: `keep` is read as std::vector<std::string>, but the page sends string (expected an array)"]],
    ["a record sent as a text", "{ form: string; rows: { a: string }[] }", [arg("form", "AddForm"), arg("rows", "std::vector<SessionIn>")], ["c: `form` is read as AddForm, but the page sends string (expected an object (AddForm))"]],
    ["a record read from a pair", "{ pairs: [string, string][]; bad: [string][] }", [arg("pairs", "std::vector<SettingPair>"), arg("bad", "std::vector<SettingPair>")], ["c: `bad` is read as std::vector<SettingPair>, but the page sends [string][] (expected a tuple of 2)"]],
    ["an alias of a number", "{ own: number[] }", [arg("own", "std::vector<Pid>")], []],
    ["any member taken", "{ id: string; [member: string]: unknown }", [arg("id", "std::string")], ["c: the page's arguments take any member, so a wrong name would pass"]],
    ["an intersection", "{ a: string } & { b: boolean }", [arg("a", "std::string"), arg("b", "bool")], []],
    ["not an object", "string", [], ["c: the page's arguments are string, not an object"]],
  ];
  const shapes = new Shapes(cases.map(([, page], i) => `type Case${i} = ${page};`).join("\n"));

  it.each(cases.map((c, i) => [...c, i] as const))("%s", (_, __, native, expected, i) => {
    expect(shapes.argDifferences("c", shapes.probeType(`Case${i}`), native)).toEqual(expected);
  });

  it("refuses a C++ type it has no page type for", () => {
    expect(() => parseCpp("std::map<std::string, int>")).toThrow("no page type is known");
  });
});

describe("command arguments", () => {
  const native = JSON.parse(execFileSync(invokePath(), ["--args"], { encoding: "utf8", timeout: 30_000 })) as NativeArgs;
  const shapes = new Shapes();
  // The window answers its own calls itself; they have no handler to read.
  const shellCalls = new Set<string>(SHELL_CALLS);
  const page = new Map([...shapes.commandArgs()].filter(([name]) => !shellCalls.has(name)));

  it("are read by the native side as the page's types send them", () => {
    expect(page.size).toBeGreaterThan(300);
    expect([...page.keys()].sort()).toEqual(Object.keys(native).sort());
    const differences = [...page].flatMap(([name, type]) => {
      return shapes.argDifferences(name, type, native[name]!.args);
    });
    expect(differences).toEqual([]);
  });
});

// A project folder, a home and a data folder of their own, so that what the
// commands read is only this; and a second home where the companion is the
// fake one of tests/fakes, answering from a small scenario.
function fixture(): { root: string; repo: string; env: NodeJS.ProcessEnv; companion: NodeJS.ProcessEnv } {
  const root = mkdtempSync(join(tmpdir(), "corvex-shapes-"));
  const repo = join(root, "repo");
  const files: Record<string, string> = {
    "README.md": "# Fixture\n\nA small project.\n",
    "package.json": JSON.stringify({ name: "fixture", scripts: { build: "tsc", test: "vitest" } }),
    "src/main.ts": "export const answer = 1;\n",
    "docs/notes.md": "# Notes\n",
  };
  // One transparent pixel.
  const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==";
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(repo, path)), { recursive: true });
    writeFileSync(join(repo, path), text);
  }
  writeFileSync(join(repo, "docs/dot.png"), Buffer.from(png, "base64"));
  mkdirSync(join(root, "home"));
  const env = {
    ...process.env,
    HOME: join(root, "home"),
    XDG_CONFIG_HOME: join(root, "home/.config"),
    XDG_DATA_HOME: join(root, "home/.local/share"),
    XDG_CACHE_HOME: join(root, "home/.cache"),
    GIT_AUTHOR_NAME: "Fixture",
    GIT_AUTHOR_EMAIL: "fixture@example.invalid",
    GIT_COMMITTER_NAME: "Fixture",
    GIT_COMMITTER_EMAIL: "fixture@example.invalid",
  };
  for (const args of [["init", "-q", "-b", "main"], ["add", "-A"], ["commit", "-q", "-m", "First"]]) {
    execFileSync("git", args, { cwd: repo, env, timeout: 30_000 });
  }
  // A change not committed, so that the overview lists a file.
  writeFileSync(join(repo, "src/main.ts"), "export const answer = 2;\n");
  return { root, repo, env, companion: companionEnv(root, repo, env) };
}

// The fake companion on PATH (the login shell's too, which some reads go
// through), its scenario and log, and a home of its own. Its service is
// refused a start, so that no process outlives its command.
function companionEnv(root: string, repo: string, env: NodeJS.ProcessEnv): NodeJS.ProcessEnv {
  const home = join(root, "companion-home");
  const bin = join(root, "companion-bin");
  mkdirSync(join(home, "integration-engine/state"), { recursive: true });
  mkdirSync(bin);
  mkdirSync(join(root, "companion-data"));
  symlinkSync(join(WEB, "../tests/fakes/cor-vex"), join(bin, "cor-vex"));
  const path = `${bin}:${env["PATH"] ?? "/usr/bin:/bin"}`;
  for (const profile of [".profile", ".bash_profile"]) writeFileSync(join(home, profile), `export PATH=${bin}:"$PATH"\n`);
  const doc = (kind: string, rest: Record<string, unknown>) => ({ contract: "local-read/1", kind, ...rest });
  const scenario = {
    tasks: {
      vault: "team/app",
      shared: [
        {
          number: 3, state: "submitted", title: "Fix login", goal: "Logging in works", acceptance: "The tests pass", priority: "high", labels: ["api"],
          claimed_by: { label: "coder-1", agent: "a1" }, claims: [{ agent: "a1", session: "s1", at: "2026-01-01T10:00:00Z" }],
          updates: [{ at: "2026-01-01T11:00:00Z", by: "coder-1", summary: "Found the race" }],
          result: { summary: "Fixed", outcome: "done", evidence: [{ kind: "commit", ref: "abc123" }] }, verification: { verdict: "accept", by: "reviewer" },
        },
      ],
    },
    cli: [
      { args: ["serve", "--daemon"], exit: 1, stderr: "The service does not start here." },
      {
        args: ["cloud", "sync", "status", "--json"],
        json: doc("cloud.sync", { running: true, interval_s: 30, last_pass_at: "2026-01-01T10:00:00Z", vaults: [{ vault: "team/app", failures: 2, pending: 1, rejected: [{}], error: { code: "quota_exceeded", message: "Quota exceeded: 5 of 5 used", limit: 5, used: 5 } }, { vault_id: "v2" }] }),
      },
      {
        args: ["cloud", "plan", "updates", "--json", "--project-root", repo],
        json: doc("cloud.plan.updates", { project_root: repo, plans: [{ id: "plan_0123456789ab", title: "API", version: 2, agents: [{ agent_id: "a1", release_id: "f".repeat(64) }] }], offers: [{ plan_id: "plan_0123456789ab", version: 2, agent_id: "a1", goal: "Ship the API", release_id: "f".repeat(64) }] }),
      },
      {
        args: ["cloud", "status", "--json"],
        json: {
          available: true, connected: true, org: { name: "Acme", slug: "acme", id: "o1" }, user: { display_name: "Ann", email: "ann@example.invalid", id: "u1" }, instance: { label: "laptop", id: "i1" },
          rights: ["tasks.read"], url: "https://cloud.example", web_url: "https://cloud.example/acme", role: "admin", company: { admin: true },
          team_stop: { active: true, since: "2026-01-01T09:00:00Z", by: { display_name: "Ann" }, reason: "A freeze", generation: 4, may_stop: true, may_release: false, cache: "fresh", age_s: 10 },
          metrics_v2: { sharing: { state: "on", policy: { value: false, level: "org" } } }, org_settings: { metrics_upload: true },
        },
      },
      { args: ["cloud", "worker", "status"], stdout: "Worker mode: not opted in\nOpted in: 0 vaults\nTasks today: 1 of 5\nTurned on: not yet\n" },
      { args: ["cloud", "status"], stdout: "Workspace: Acme\nProject: repo \u2192 team/app (shared)\nLast contact: 1 min ago\nCapture gate: 12 considered, 9 captured, rejected: duplicate 2\n" },
    ],
  };
  writeFileSync(join(root, "companion-scenario.json"), JSON.stringify(scenario));
  // One decision that waits, and one superseded.
  const needs = [
    { id: "d-1", title: "Pick a database", why: "Two designs", options: ["A", "B"], url: "https://team.example/d-1", decision: { id: "dec-1", statement: "Use A" }, change: { path: "src/db.ts", line: 12 } },
    { id: "d-2", title: "Old question", resolved_at: "2026-01-01T10:00:00Z", superseded_by: "d-1" },
  ];
  writeFileSync(join(home, "integration-engine/state/needs-you.json"), JSON.stringify(needs));
  return {
    ...env,
    PATH: path,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    COR_VEX_FAKE_SCENARIO: join(root, "companion-scenario.json"),
    COR_VEX_FAKE_LOG: join(root, "companion-log.jsonl"),
    COR_VEX_DATA_DIR: join(root, "companion-data"),
  };
}

// The commands whose answers are held against the page's types, one or two of
// each part that answers on a plain folder, and their arguments. Each group
// runs in a data folder of its own, its commands one after another.
function answered(repo: string): [string, Record<string, unknown>][][] {
  return [
    [["platform_info", {}]],
    [["project_info", { root: repo }]],
    [["run_targets", { cwd: repo }]],
    [["agent_profiles", {}]],
    [["git_overview", { cwd: repo }]],
    [["access_agents", {}]],
    [["roles_load", {}]],
    [["plugins_read", { cwd: repo }]],
    [["remote_hosts_load", {}]],
    [
      ["logbook_append", { event: { kind: "bus.post", session: "s1", summary: "A note" } }],
      ["logbook_query", {}],
    ],
    [["gateway_state", {}]],
    [["decisions_read", { cwd: repo }]],
    [["code_tree", { cwd: repo }]],
    [["code_read", { cwd: repo, path: "src/main.ts" }]],
    [["media_info", { cwd: repo, path: "docs/dot.png" }]],
    [["list_dir", { path: repo }]],
    // Without a companion: what each answers when it has none to ask.
    [["managed_config", {}]],
    [["cloud_status", { cwd: repo, force: true }]],
    [["cloud_unlink", { cwd: repo }]],
    [["cloud_task_show", { cwd: repo, number: 1 }]],
    [["task_bring", { cwd: repo, vault: "team/app" }]],
    [["task_act", { cwd: repo, verb: "stop", number: 1, reason: "Not needed" }]],
    [["pipelines_poll", { cwd: repo, auto: false }]],
    [["machine_suggestions", {}]],
    [["models_catalog", { force: true }]],
    [["model_credit", {}]],
    [["plan_updates", { projectRoot: repo }]],
    [["knowledge_related", { cwd: repo, id: "fact/x" }]],
    [["queen_memory", {}]],
    [["worker_state", { cwd: repo }]],
    [["hygiene_tick", { machines: [{ machine: null, keep: [] }], sessions: [] }]],
    [["exchange_audit", {}]],
  ];
}

// The commands answered by the fake companion, each group in a data folder of its own.
function companionAnswered(repo: string): [string, Record<string, unknown>][][] {
  return [
    [["cloud_tasks", { cwd: repo, force: true }]],
    [["cloud_task_show", { cwd: repo, number: 3 }]],
    [["cloud_sync_state", { force: true }]],
    [["plan_updates", { projectRoot: repo }]],
    [["cloud_status", { cwd: repo, force: true }]],
    [["needs_you_items", {}]],
    [["worker_state", { cwd: repo }]],
  ];
}

interface Answer {
  name: string;
  answer?: unknown;
  refused?: string;
}

function run(invoke: string, data: string, name: string, args: unknown, env: NodeJS.ProcessEnv): Promise<Answer> {
  return new Promise((settle) => {
    execFile(invoke, ["--data-dir", data, name, JSON.stringify(args)], { env, timeout: 60_000 }, (error, stdout, stderr) => {
      // Events come first, one line each; the answer is the last line.
      const last = stdout.trim().split("\n").pop() ?? "";
      if (!error) settle({ name, answer: JSON.parse(last) as unknown });
      else settle({ name, refused: stderr.trim() || error.message });
    });
  });
}

describe("command answers", () => {
  let place: ReturnType<typeof fixture> | undefined;
  let answers: Answer[] = [];

  beforeAll(async () => {
    const p = (place = fixture());
    const invoke = invokePath();
    const runs = [
      ...answered(p.repo).map((steps) => ({ steps, env: p.env })),
      ...companionAnswered(p.repo).map((steps) => ({ steps, env: p.companion })),
    ];
    const groups = await Promise.all(
      runs.map(async ({ steps, env }, i) => {
        const out: Answer[] = [];
        for (const [name, args] of steps) out.push(await run(invoke, join(p.root, `data${i}`), name, args, env));
        return out;
      }),
    );
    answers = groups.flat();
  }, 120_000);

  afterAll(() => {
    if (place) rmSync(place.root, { recursive: true, force: true });
  });

  it("come for every command of the set", () => {
    expect(answers.filter((a) => a.refused).map((a) => `${a.name}: ${a.refused}`)).toEqual([]);
    expect(answers.map((a) => a.name)).toEqual([...answered(""), ...companionAnswered("")].flat().map(([name]) => name));
  });

  it("are made by the wired app, as the window makes them: agents named, not given by id", () => {
    const profiles = answers.find((a) => a.name === "agent_profiles")?.answer as { id: string; name: string }[] | undefined;
    expect(profiles?.length).toBeGreaterThan(1);
    expect(profiles!.filter((p) => p.name === p.id)).toEqual([]);
  });

  it("from the fake companion are its documents read, with no service started", () => {
    const names = companionAnswered("").flat().map(([name]) => name);
    const got = answers.slice(-names.length);
    expect(got.map((a) => [a.name, (a.answer as { ok?: unknown } | undefined)?.ok])).toEqual(names.map((n) => [n, true]));
    const count = (a: Answer | undefined, member: string) => ((a?.answer as Record<string, unknown[]> | undefined)?.[member] ?? []).length;
    expect(count(got[0], "tasks")).toBe(1);
    expect(count(got[5], "items")).toBeGreaterThan(0);
    const log = readFileSync(join(place!.root, "companion-log.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l) as { type: string });
    expect(log.filter((l) => l.type === "daemon")).toEqual([]);
  });

  it("fit the page's answer types", () => {
    const probe = [
      'import type { Commands } from "./commands";',
      'import type { ResultOf } from "./types";',
      ...answers.map((a, i) => `export const ${a.name}_${i}: ResultOf<Commands[${JSON.stringify(a.name)}]> = ${JSON.stringify(a.answer ?? null)};`),
    ].join("\n");
    // One line per answer, after the two imports; an error of a list's
    // items comes once per item, so each is kept once.
    const errors = new Shapes(probe).probeErrors().map((e) => {
      const line = Number(e.split(":")[0]);
      return `${answers[line - 3]?.name ?? "?"}${e.slice(e.indexOf(":"))}`;
    });
    expect([...new Set(errors)]).toEqual([]);
  });
});
