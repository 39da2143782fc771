// Settings › Corvex: the companion as the app found it, its health, version
// and pin, capabilities, posture and services with the quiet actions,
// policy layers per project with their history, and the savings.
import { For, Show, createResource, createSignal, type JSX } from "solid-js";
import { sentenceOf } from "../bridge";
import { sessionControl, sessions } from "../state/sessions";
import { closeSettings } from "../state/route";
import { openNewSession } from "../state/newSession";
import { companionState } from "../state/companion";
import { ErrorLine } from "../ui/ErrorLine";
import { confirm } from "../ui/dialog";
import { AttachReport, CapsCard, CompanionCard, HistoryList, LayersNote, PoliciesList, PostureCard, ProvidersCard, SavingsCard, ServicesLines, VersionsCard } from "./CorvexCards";
import { factRows, layerRevision, localRules, monthOf, QUIET_ACTIONS } from "./corvex";
import * as corvex from "./corvexStore";
import type { Loaded } from "./corvexStore";
import { fixActionOf, healthView, receiptRows, type Advice } from "./intel";

// A document from the companion as rows a person can read.
export function Facts(props: { doc: Loaded | undefined; empty?: string }): JSX.Element {
  return (
    <Show when={props.doc} keyed fallback={<p class="quiet">Reading…</p>}>
      {(v) => {
        if ("failed" in v) return <ErrorLine error={v.failed} />;
        const why = (v.value as { why?: unknown } | null)?.why;
        const rows = factRows(v.value);
        if (rows.length === 0) return <p class="quiet">{props.empty ?? "Nothing reported."}</p>;
        return (
          <>
          {/* A feature the companion lacks: said after its absence, when that is the reason. */}
          <Show when={typeof why === "string" && companionState() === "missing"}>
            <ErrorLine error={why} />
          </Show>
          <dl class="facts">
            <For each={rows}>
              {([k, text]) => (
                <>
                  <dt>{k}</dt>
                  <dd>{text}</dd>
                </>
              )}
            </For>
          </dl>
          </>
        );
      }}
    </Show>
  );
}

export function CorvexSection() {
  const [local, { refetch: reLocal }] = createResource(corvex.readLocalStatus);
  // The last check's document wins over the remembered one, which may come in later.
  const [remembered] = createResource(() => corvex.readHealth({ cachedOnly: true }));
  const [checked, setChecked] = createSignal<Loaded | undefined>(undefined);
  const health = () => checked() ?? remembered();
  const [versions, { refetch: reVersions }] = createResource(corvex.readVersions);
  const [posture, { refetch: rePosture }] = createResource(corvex.readPosture);
  const [services, { refetch: reServices }] = createResource(corvex.readServices);
  const [caps] = createResource(corvex.readCaps);
  const [enforced] = createResource(corvex.readEnforced);
  const [info] = createResource(corvex.readInfo);
  // Read again only when the set of sessions changes, not on each of their state changes.
  const [receipts, { refetch: reReceipts }] = createResource(
    () => sessions.list.map((x) => x.id).join(" ") || "-",
    (ids) => (ids !== "-" ? corvex.readReceipts(ids.split(" ")) : Promise.resolve({ value: [] } as Loaded)),
  );
  const [fixSay, setFixSay] = createSignal("");
  const [checking, setChecking] = createSignal(false);
  const [actionSay, setActionSay] = createSignal("");
  const projects = () => [...new Set(sessions.list.map((s) => s.projectRoot ?? s.cwd).filter((p): p is string => !!p && !p.startsWith("~")))];
  const [project, setProject] = createSignal<string>("");
  const [layers, { refetch: reLayers }] = createResource(project, corvex.readLayers);
  const [history] = createResource(project, corvex.readHistory);
  const [offer, { refetch: reOffer }] = createResource(project, corvex.readOffer);
  // The new-session dialog asks the offer again for its folder and offers Replace there.
  const startHere = (cwd: string) => {
    closeSettings();
    openNewSession({ cwd, agent: "claude" });
  };
  const [sessionId, setSessionId] = createSignal("");
  const [attached] = createResource(sessionId, corvex.readAttached);
  const [month, setMonth] = createSignal(monthOf(new Date()));
  const [savings] = createResource(month, corvex.readSavings);
  const [installing, setInstalling] = createSignal("");
  const [rule, setRule] = createSignal({ level: "project" as "project" | "personal", name: "", match: "", action: "exclude", reason: "" });
  const [policySay, setPolicySay] = createSignal("");

  // One change against the layer's revision as last read; the layers are read again after.
  async function policy(level: "project" | "personal", op: "add" | "remove", body: Record<string, unknown>) {
    const doc = layers();
    const revision = doc && "value" in doc ? layerRevision(doc.value, level) : null;
    setPolicySay("");
    setPolicySay(await corvex.changePolicy(project(), level, revision, op, body));
    void reLayers();
  }

  async function check() {
    setChecking(true);
    setChecked(await corvex.readHealth({ force: true }));
    setChecking(false);
  }

  // A fix runs in a terminal of its own, so the person sees what it does and
  // answers what it asks; the health is checked again when the person asks.
  async function runFix(advice: Advice, label: string, action: string) {
    const start = sessionControl()?.start;
    if (!start) return setFixSay("Terminals cannot be started from here.");
    const ok = await confirm({
      title: `${label}?`,
      body: [advice.title, ...advice.actions.filter((a) => a.label === label).map((a) => `${a.changes} It runs: ${a.commands.join("; ")}`)],
      confirmLabel: "Run it in a terminal",
    });
    if (!ok) return;
    try {
      // It runs in the home folder, where the companion keeps its setup.
      const i = info();
      const home = i && "value" in i && i.value && typeof (i.value as { home?: unknown }).home === "string" ? (i.value as { home: string }).home : "";
      await start({ agent: "shell", driver: "shell", cwd: home, title: `Corvex: ${label}`, instanceAction: action });
      setFixSay(`${label} runs in its own terminal. Check again once it has finished.`);
    } catch (e) {
      setFixSay(sentenceOf(e));
    }
  }

  async function quiet(action: string, title: string) {
    setActionSay(`${title}…`);
    setActionSay(await corvex.quietAction(action, title));
    void rePosture();
    void reServices();
  }

  async function install() {
    const ok = await confirm({
      title: "Install Corvex on this computer?",
      body: [
        "This build installs nothing on Linux: it downloads nothing and runs nothing.",
        "Go on to have the app say how to install Corvex yourself; once it is installed, Ask it again finds it.",
      ],
      confirmLabel: "Go on",
    });
    if (!ok) return;
    setInstalling("Asking the app…");
    setInstalling(await corvex.installCompanion());
    // The status read says again whether the companion is there.
    void reLocal();
    void reVersions();
  }

  async function forget() {
    if (await corvex.forgetCompanion()) {
      void reLocal();
      void reVersions();
      void rePosture();
      void reServices();
    }
  }

  const exportSavings = () => corvex.exportSavings(month());

  return (
    <div class="settings-page" data-test="corvex">
      <section class="card">
        <div class="card-head">
          <strong>The companion</strong>
          <span class="grow" />
          <button class="small" onClick={() => void forget()}>
            Ask it again
          </button>
          <button class="small" onClick={() => void install()}>
            Install here…
          </button>
        </div>
        <CompanionCard doc={local()} />
        <Show when={installing()}>
          <p class="quiet">{installing()}</p>
        </Show>
      </section>
      <section class="card">
        <div class="card-head">
          <strong>Health</strong>
          <span class="grow" />
          <button class="small" data-test="health-check" disabled={checking()} onClick={() => void check()}>
            {checking() ? "Checking (up to 3 minutes)…" : "Check now"}
          </button>
        </div>
        <Show when={health()} keyed fallback={<p class="quiet">Reading…</p>}>
          {(v) => {
            if ("failed" in v) return <p class="error">{v.failed}</p>;
            const view = healthView(v.value);
            if (!view) return <p class="quiet">Not checked yet in this run.</p>;
            return (
              <div class="stack" data-test="health">
                <p data-test="health-summary">{view.summary}</p>
                <For each={view.problems}>{(p) => <p class="error">{p}</p>}</For>
                <For each={view.attention}>
                  {(a) => (
                    <div class="health-item" data-test="attention">
                      <div class="row">
                        <Show when={a.advice}>
                          <span class={`badge ${a.advice!.severity}`}>{a.advice!.severity === "error" ? "Needs fixing" : "Worth a look"}</span>
                        </Show>
                        <strong>{a.advice?.title ?? a.name}</strong>
                        <span class="quiet">{a.detail}</span>
                      </div>
                      <Show when={a.advice}>
                        {(adv) => (
                          <>
                            <p class="quiet">{adv().detail}</p>
                            <For each={adv().actions}>
                              {(act) => {
                                const id = fixActionOf(act.commands);
                                return (
                                  <div class="row intel-row">
                                    <span class="grow">
                                      {act.changes}{" "}
                                      <For each={act.commands}>{(c) => <code class="selectable">{c}</code>}</For>
                                    </span>
                                    <Show when={id} fallback={<span class="quiet">Run it yourself in a terminal.</span>}>
                                      <button class="small" data-test="run-fix" onClick={() => void runFix(adv(), act.label, id!)}>
                                        {act.label}…
                                      </button>
                                    </Show>
                                  </div>
                                );
                              }}
                            </For>
                          </>
                        )}
                      </Show>
                    </div>
                  )}
                </For>
                <Show when={view.integrations.length}>
                  <h4>Agents Corvex found</h4>
                  <For each={view.integrations}>
                    {(i) => (
                      <div class="row intel-row">
                        <span class={`intel-on ${i.ok ? "on" : "off"}`}>{i.ok ? "●" : "○"}</span>
                        <strong>{i.name}</strong>
                        <span class="quiet">
                          {i.in_app ? "Set up by this app at each session's start. " : ""}
                          {i.checks.some((c) => !c.ok) ? `Failing: ${i.checks.filter((c) => !c.ok).map((c) => c.name).join(", ")}.` : i.ok ? "Every check passes." : ""}
                        </span>
                      </div>
                    )}
                  </For>
                </Show>
                <Show when={fixSay()}>
                  <p class="quiet" data-test="fix-say">
                    {fixSay()}
                  </p>
                </Show>
              </div>
            );
          }}
        </Show>
      </section>
      <section class="card" data-test="hooks-trust">
        <strong>Hooks and folder trust</strong>
        <p class="quiet">
          Claude Code sessions send their hook events to this app on the loopback address, through the hook settings the app writes at each start. Before a Claude Code
          session starts in a folder, the app records in Claude Code's ~/.claude.json that the folder's trust dialog was accepted and that onboarding is done; nothing
          else in that file changes, and a file that does not parse is left alone. Each session's tab "Context and Corvex" shows how its hooks were attached.
        </p>
        <Facts doc={info()} />
      </section>
      <section class="card">
        <strong>Version and pinning</strong>
        <VersionsCard doc={versions()} installed={local()} />
      </section>
      <section class="card">
        <strong>Posture and services</strong>
        <PostureCard doc={posture()} />
        <ServicesLines doc={services()} />
        <div class="card-actions wrap">
          <For each={QUIET_ACTIONS}>
            {(a) => (
              <button class="small" onClick={() => void quiet(a.id, a.title)}>
                {a.title}
              </button>
            )}
          </For>
        </div>
        <Show when={actionSay()}>
          <p class="quiet" data-test="quiet-say">
            {actionSay()}
          </p>
        </Show>
      </section>
      <section class="card" data-test="receipts">
        <div class="card-head">
          <strong>What the sessions were worth</strong>
          <span class="grow" />
          <button class="small" onClick={() => void reReceipts()}>
            Read again
          </button>
        </div>
        <Show when={receipts()} keyed fallback={<p class="quiet">Reading…</p>}>
          {(v) => {
            if ("failed" in v) return <p class="error">{v.failed}</p>;
            const rows = receiptRows(v.value);
            if (rows.length === 0) return <p class="quiet">No session is open.</p>;
            return (
              <For each={rows}>
                {(r) => (
                  <div class="row intel-row">
                    <strong>{sessions.list.find((x) => x.id === r.session)?.title ?? r.session}</strong>
                    <span class={`grow ${r.broken ? "error" : "quiet"}`}>{r.text}</span>
                  </div>
                )}
              </For>
            );
          }}
        </Show>
      </section>
      <section class="card">
        <strong>Capabilities</strong>
        <CapsCard doc={caps()} enforced={enforced()} />
      </section>
      <section class="card">
        <div class="card-head">
          <strong>Policy layers</strong>
          <span class="grow" />
          <select aria-label="Project" value={project()} onChange={(e) => setProject(e.currentTarget.value)}>
            <option value="">Choose a project…</option>
            <For each={projects()}>{(p) => <option value={p}>{p}</option>}</For>
          </select>
          <Show when={project()}>
            <button class="small" onClick={() => void reLayers()}>
              Reload
            </button>
          </Show>
        </div>
        <Show when={project()} fallback={<p class="quiet">Policy layers belong to a project; choose one of the open sessions' projects.</p>}>
          <For each={(() => { const d = layers(); return d && "value" in d ? localRules(d.value) : []; })()}>
            {(r) => (
              <div class="row">
                <span class="badge">{r.level}</span>
                <strong>{r.name}</strong>
                <code class="grow">{r.match}</code>
                <span class="quiet">{r.action}</span>
                <button class="small" disabled={r.waits_for_cloud} title={r.waits_for_cloud ? "Waits for the Cloud rules to be verified again" : ""} onClick={() => void policy(r.level, "remove", { id: r.id, name: r.name })}>
                  Remove
                </button>
              </div>
            )}
          </For>
          <form
            class="row-input"
            onSubmit={(e) => {
              e.preventDefault();
              const r = rule();
              void policy(r.level, "add", { name: r.name.trim(), match: r.match.trim(), action: r.action, ...(r.reason.trim() ? { reason: r.reason.trim() } : {}) });
            }}
          >
            <select class="small" value={rule().level} onChange={(e) => setRule({ ...rule(), level: e.currentTarget.value as "project" | "personal" })}>
              <option value="project">project</option>
              <option value="personal">personal</option>
            </select>
            <input placeholder="name" value={rule().name} onInput={(e) => setRule({ ...rule(), name: e.currentTarget.value })} />
            <input placeholder="match, e.g. vendor/**" value={rule().match} onInput={(e) => setRule({ ...rule(), match: e.currentTarget.value })} />
            <select class="small" value={rule().action} onChange={(e) => setRule({ ...rule(), action: e.currentTarget.value })}>
              <For each={["exclude", "never_send", "redact", "include", "pin", "mark_outdated"]}>{(a) => <option value={a}>{a}</option>}</For>
            </select>
            <input placeholder="reason (optional)" value={rule().reason} onInput={(e) => setRule({ ...rule(), reason: e.currentTarget.value })} />
            <button type="submit">Add rule</button>
          </form>
          <Show when={policySay()}>
            <p class="quiet" data-test="policy-say">
              {policySay()}
            </p>
          </Show>
          <LayersNote doc={layers()} />
          <PoliciesList cwd={project()} />
          <h4>History</h4>
          <HistoryList doc={history()} />
        </Show>
      </section>
      <section class="card">
        <strong>Data sources</strong>
        <Show when={project()} fallback={<p class="quiet">Data sources belong to a project; choose one above, under Policy layers.</p>}>
          <ProvidersCard cwd={project()} />
        </Show>
      </section>
      <section class="card">
        <div class="card-head">
          <strong>Attachment</strong>
          <span class="grow" />
          <select aria-label="Session" value={sessionId()} onChange={(e) => setSessionId(e.currentTarget.value)}>
            <option value="">Choose a session…</option>
            <For each={sessions.list}>{(x) => <option value={x.id}>{x.title}</option>}</For>
          </select>
        </div>
        <Show when={sessionId()} fallback={<p class="quiet">How Corvex is attached to a session (its mode, MCP server, hooks, proxy) and why.</p>}>
          <AttachReport doc={attached()} empty="No attach report for this session: Corvex was not attached at its start." />
        </Show>
        <Show when={project()}>
          <h4>Mode offer for {project()}</h4>
          <Show when={offer()} keyed fallback={<p class="quiet">Reading…</p>}>
            {(v) => {
              if ("failed" in v) return <ErrorLine error={v.failed} />;
              const o = v.value as { replace?: unknown; why?: unknown } | null;
              // Only a clear "no" holds Replace back, as in the new-session dialog.
              if (o?.replace !== false)
                return (
                  <div class="row" data-test="mode-offer">
                    <span class="grow">Sessions in this project can start in Replace mode.</span>
                    <button class="small" data-test="mode-offer-start" onClick={() => startHere(project())}>
                      Start a session here…
                    </button>
                  </div>
                );
              return (
                <div class="row" data-test="mode-offer">
                  <span class="grow">{typeof o.why === "string" && o.why ? o.why : "Replace cannot be offered for this project."}</span>
                  <button class="small" data-test="mode-offer-install" onClick={() => void install().then(() => reOffer())}>
                    Install here…
                  </button>
                  <button class="small ghost" onClick={() => void reOffer()}>
                    Ask again
                  </button>
                </div>
              );
            }}
          </Show>
        </Show>
      </section>
      <section class="card">
        <div class="card-head">
          <strong>Savings</strong>
          <span class="grow" />
          <input type="month" aria-label="Month" value={month()} onChange={(e) => setMonth(e.currentTarget.value)} />
          <button class="small" onClick={() => void exportSavings()}>
            Export
          </button>
        </div>
        <SavingsCard doc={savings()} />
      </section>
    </div>
  );
}
