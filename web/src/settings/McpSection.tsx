// Settings › MCP servers and skills: every server of every agent, on and
// off, tested with what the exchange gave, approved by the hash of what it
// runs, removed with five seconds to undo; skills listed and added.
import { For, Show, createResource, createSignal, onCleanup } from "solid-js";
import { sentenceOf } from "../bridge";
import { toast } from "../state/toasts";
import type { McpOutcome as Outcome, McpServer as Server } from "../bridge/commands/plugins";
import { knownProjects } from "../state/projects";
import * as mcp from "./mcpStore";
import { SKILL_AGENTS, serverKey, serverDefinition, skillArgs, stillUndoable, type Pending, type ServerForm, type SkillAgent } from "./forms";

const emptyForm = (): ServerForm => ({ name: "", agent: "claude", scope: "user", transport: "stdio", command: "", args: "", url: "", env: "", headers: "" });

export function McpSection() {
  const [doc, { refetch }] = createResource(mcp.readPlugins);
  const [form, setForm] = createSignal<ServerForm | null>(null);
  const [formError, setFormError] = createSignal("");
  const [errors, setErrors] = createSignal<Record<string, string>>({});
  const [testing, setTesting] = createSignal<string | null>(null);
  const [results, setResults] = createSignal<Record<string, Outcome>>({});
  const [pending, setPending] = createSignal<Pending[]>([]);
  const [now, setNow] = createSignal(Date.now());
  const [skillSource, setSkillSource] = createSignal("");
  const [skillSay, setSkillSay] = createSignal("");
  const [skillAgent, setSkillAgent] = createSignal<SkillAgent>("claude");
  const [skillScope, setSkillScope] = createSignal<"user" | "project">("user");
  const [skillProject, setSkillProject] = createSignal("");
  const localProjects = () => knownProjects().filter((p) => !p.host);
  async function pickSkillFolder() {
    const picked = await mcp.chooseSkillFolder();
    if ("error" in picked) setSkillSay(picked.error);
    else if (picked.path) setSkillSource(picked.path);
  }
  const tick = setInterval(() => {
    setNow(Date.now());
    const due = pending().filter((p) => !stillUndoable(p, Date.now()));
    if (due.length) {
      setPending((l) => l.filter((p) => stillUndoable(p, Date.now())));
      mcp.settleRemovals();
    }
  }, 250);
  onCleanup(() => clearInterval(tick));

  const say = (key: string, text: string) => setErrors((m) => ({ ...m, [key]: text }));
  const where = (s: Server) => ({ agent: s.agent, scope: s.scope, name: s.name });

  async function add() {
    const f = form();
    if (!f) return;
    const definition = serverDefinition(f);
    if (typeof definition === "string") return setFormError(definition);
    setFormError("");
    const refused = await mcp.addServer({ agent: f.agent, scope: f.scope, name: f.name }, definition);
    if (refused !== null) return setFormError(refused);
    setForm(null);
    toast.done(`${f.name.trim()} is added to ${f.agent}.`);
    void refetch();
  }

  async function setEnabled(s: Server, on: boolean) {
    const refused = await mcp.setServerEnabled(where(s), on);
    if (refused !== null) return say(serverKey(s), refused);
    toast.done(`${s.name} is ${on ? "on" : "off"}.`);
    void refetch();
  }

  async function test(s: Server) {
    const key = serverKey(s);
    setTesting(key);
    say(key, "");
    const r = await mcp.testServer(where(s));
    if ("outcome" in r) setResults((m) => ({ ...m, [key]: r.outcome }));
    else say(key, r.said);
    setTesting(null);
  }

  async function remove(s: Server) {
    const key = serverKey(s);
    const r = await mcp.removeServer(where(s));
    if ("error" in r) return say(key, r.error);
    setPending((l) => [...l.filter((p) => p.key !== key), { key, due: r.due, ...where(s) }]);
    void refetch();
  }

  async function undo(p: Pending) {
    if (!(await mcp.undoRemoval({ agent: p.agent, scope: p.scope, name: p.name }))) return;
    setPending((l) => l.filter((x) => x.key !== p.key));
    void refetch();
  }

  async function addSkill() {
    const args = skillArgs({ agent: skillAgent(), scope: skillScope(), cwd: skillProject(), source: skillSource() });
    if (typeof args === "string") return setSkillSay(args);
    const answer = await mcp.addSkill(args);
    if ("error" in answer) return setSkillSay(answer.error);
    setSkillSay(`${answer.name} is added to ${SKILL_AGENTS[args.agent as SkillAgent]}: ${answer.path}.`);
    setSkillSource("");
    void refetch();
  }

  const shownResult = (s: Server) => results()[serverKey(s)] ?? s.test;

  return (
    <div class="settings-page" data-test="mcp">
      <div class="row">
        <button class="primary" data-test="mcp-add" onClick={() => setForm(emptyForm())}>
          Add a server…
        </button>
        <span class="grow" />
        <button onClick={() => void refetch()}>Reload</button>
      </div>
      <For each={pending()}>
        {(p) => (
          <div class="undo-bar" data-test="mcp-undo-bar">
            <span class="grow">
              {p.name} is removed in {Math.max(0, Math.ceil((p.due - now()) / 1000))} s.
            </span>
            <button class="small primary" data-test="mcp-undo" onClick={() => void undo(p)}>
              Undo
            </button>
          </div>
        )}
      </For>
      <Show when={form()}>
        {(f) => (
          <form
            class="card"
            data-test="mcp-form"
            onSubmit={(e) => {
              e.preventDefault();
              void add();
            }}
          >
            <div class="row">
              <label class="field grow">
                <span>Name</span>
                <input data-test="mcp-name" value={f().name} onInput={(e) => setForm({ ...f(), name: e.currentTarget.value })} />
              </label>
              <label class="field">
                <span>Agent</span>
                <select value={f().agent} onChange={(e) => setForm({ ...f(), agent: e.currentTarget.value })}>
                  <For each={doc()?.agents ?? []}>{(a) => <option value={a.id}>{a.id}</option>}</For>
                </select>
              </label>
              <label class="field">
                <span>Scope</span>
                <select value={f().scope} onChange={(e) => setForm({ ...f(), scope: e.currentTarget.value })}>
                  <For each={doc()?.agents.find((a) => a.id === f().agent)?.scopes ?? ["user"]}>{(s) => <option value={s}>{s}</option>}</For>
                </select>
              </label>
              <label class="field">
                <span>Transport</span>
                <select data-test="mcp-transport" value={f().transport} onChange={(e) => setForm({ ...f(), transport: e.currentTarget.value as ServerForm["transport"] })}>
                  <option value="stdio">stdio</option>
                  <option value="http">http</option>
                  <option value="sse">sse</option>
                </select>
              </label>
            </div>
            <Show
              when={f().transport === "stdio"}
              fallback={
                <>
                  <label class="field">
                    <span>Address</span>
                    <input value={f().url} onInput={(e) => setForm({ ...f(), url: e.currentTarget.value })} />
                  </label>
                  <label class="field">
                    <span>Headers (Name: value, one per line)</span>
                    <textarea rows={2} value={f().headers} onInput={(e) => setForm({ ...f(), headers: e.currentTarget.value })} />
                  </label>
                </>
              }
            >
              <label class="field">
                <span>Program</span>
                <input data-test="mcp-command" value={f().command} onInput={(e) => setForm({ ...f(), command: e.currentTarget.value })} />
              </label>
              <label class="field">
                <span>Arguments (one per line)</span>
                <textarea data-test="mcp-args" rows={3} value={f().args} onInput={(e) => setForm({ ...f(), args: e.currentTarget.value })} />
              </label>
              <label class="field">
                <span>Environment (NAME=value, one per line)</span>
                <textarea rows={2} value={f().env} onInput={(e) => setForm({ ...f(), env: e.currentTarget.value })} />
              </label>
            </Show>
            <Show when={formError()}>
              <p class="error" data-test="mcp-form-error">
                {formError()}
              </p>
            </Show>
            <div class="row">
              <button class="primary" type="submit" data-test="mcp-form-add">
                Add
              </button>
              <button type="button" onClick={() => setForm(null)}>
                Cancel
              </button>
            </div>
          </form>
        )}
      </Show>
      <Show when={doc.error}>
        <p class="error">{sentenceOf(doc.error)}</p>
      </Show>
      <For each={doc()?.problems ?? []}>
        {(p) => (
          <p class="error">
            {p.file}: {p.reason}
          </p>
        )}
      </For>
      <For each={doc()?.servers ?? []} fallback={<p class="quiet">{doc.loading ? "Reading…" : "No MCP servers yet."}</p>}>
        {(s) => {
          const key = serverKey(s);
          return (
            <div class="card mcp-server" data-server={s.name}>
              <div class="card-head">
                <strong>{s.name}</strong>
                <Show when={s.agent !== "app"} fallback={<span class="badge">the app's own</span>}>
                  <span class="badge">{s.agent}</span>
                  <span class="badge">{s.scope}</span>
                </Show>
                <span class="quiet">{s.transport}</span>
                <span class="grow" />
                <label class="row">
                  <input type="checkbox" checked={s.enabled} disabled={!s.editable} onChange={(e) => void setEnabled(s, e.currentTarget.checked)} />
                  on
                </label>
              </div>
              <Show when={s.transport === "stdio" || s.url}>
                <code class="quiet mcp-line">{s.transport === "stdio" ? `${s.command} ${s.args.join(" ")}` : s.url}</code>
              </Show>
              <Show when={s.roles}>
                {(roles) => <p class="quiet">Each Claude Code session with cloud tools gets its own address; used by {roles().join(", ") || "no role yet"}.</p>}
              </Show>
              <Show when={s.env.length || s.headers.length}>
                <p class="quiet">
                  <For each={[...s.env, ...s.headers]}>
                    {(v) => (
                      <span class="masked">
                        {v.name}={v.value}
                        {v.reference ? " (reference)" : ""}{" "}
                      </span>
                    )}
                  </For>
                </p>
              </Show>
              <Show when={s.lock}>
                <p class="quiet">{s.lock}</p>
              </Show>
              <Show when={shownResult(s)}>
                {(r) => (
                  <div class={r().ok ? "mcp-result ok" : "mcp-result bad"} data-test="mcp-result">
                    <Show
                      when={r().ok}
                      fallback={<span>{r().error}</span>}
                    >
                      <span>
                        {String(r().server?.name ?? s.name)} {String(r().server?.version ?? "")}: {r().tools} tool{r().tools === 1 ? "" : "s"} in {r().ms} ms
                      </span>
                      <p class="quiet mcp-tools">{r().names.join(", ")}</p>
                    </Show>
                  </div>
                )}
              </Show>
              <Show when={errors()[key]}>
                <p class="error" data-test="mcp-error">
                  {errors()[key]}
                </p>
              </Show>
              <div class="card-actions">
                <Show when={s.scope !== "roles"}>
                  <button class="small" data-test="mcp-test" disabled={testing() === key} onClick={() => void test(s)}>
                    {testing() === key ? "Testing…" : "Test"}
                  </button>
                </Show>
                <Show when={s.editable}>
                  <button class="small" data-test="mcp-remove" onClick={() => void remove(s)}>
                    Remove
                  </button>
                </Show>
              </div>
            </div>
          );
        }}
      </For>
      <h3>Skills</h3>
      <ul class="plain">
        <For each={doc()?.skills ?? []} fallback={<li class="quiet">No skills yet.</li>}>
          {(k) => (
            <li>
              <strong>{String(k.name ?? "")}</strong> <span class="quiet">{[k.agent, k.scope, k.path].filter(Boolean).join(" · ")}</span>
            </li>
          )}
        </For>
      </ul>
      <form
        class="row-input"
        onSubmit={(e) => {
          e.preventDefault();
          void addSkill();
        }}
      >
        <select class="small" aria-label="Agent" data-test="skill-agent" value={skillAgent()} onChange={(e) => setSkillAgent(e.currentTarget.value as SkillAgent)}>
          <For each={Object.entries(SKILL_AGENTS)}>{([id, name]) => <option value={id}>{name}</option>}</For>
        </select>
        <select class="small" aria-label="For" data-test="skill-scope" value={skillScope()} onChange={(e) => setSkillScope(e.currentTarget.value as "user" | "project")}>
          <option value="user">for you, in every project</option>
          <option value="project">for one project</option>
        </select>
        <Show when={skillScope() === "project"}>
          <select class="small" aria-label="Project" data-test="skill-project" value={skillProject()} onChange={(e) => setSkillProject(e.currentTarget.value)}>
            <option value="">Choose a project…</option>
            <For each={localProjects()}>{(p) => <option value={p.root}>{p.name}</option>}</For>
          </select>
        </Show>
        <input placeholder="The skill's folder (holds SKILL.md)" aria-label="Skill folder" value={skillSource()} onInput={(e) => setSkillSource(e.currentTarget.value)} />
        <button type="button" class="small" onClick={() => void pickSkillFolder()}>
          Choose…
        </button>
        <button type="submit" data-test="skill-add">
          Add skill
        </button>
      </form>
      <Show when={skillSay()}>
        <p class="quiet" data-test="skill-say">
          {skillSay()}
        </p>
      </Show>
    </div>
  );
}

