// The companion's documents as cards of their own: version and pin, posture,
// what it offers, and the project's providers and policies.
import { For, Show, createMemo, createResource, createSignal, type JSX } from "solid-js";
import { sentenceOf } from "../bridge";
import { CONNECTABLE, capsView, companionView, enforcedView, historyRows, offeredWhy, policiesView, postureView, providersView, savingsView, servicesView, versionsView, type Badge, type ListView, type PostureLine } from "./corvexCards";
import { checkProvider, connectProvider, readPolicies, readProviders } from "./corvexStore";
import { reportView } from "./intel";

type Loaded = { value: unknown } | { failed: string };

function Shown(props: { doc: Loaded | undefined; children: (value: unknown) => JSX.Element }): JSX.Element {
  return (
    <Show when={props.doc} keyed fallback={<p class="quiet">Reading…</p>}>
      {(v) => ("failed" in v ? <p class="error">{v.failed}</p> : props.children(v.value))}
    </Show>
  );
}

export const BadgeOf = (props: { badge: Badge }) => <span class={`badge tone-${props.badge.tone}`}>{props.badge.text}</span>;

// Whether Corvex is installed here and new enough, in words.
export function CompanionCard(props: { doc: Loaded | undefined }) {
  return (
    <Shown doc={props.doc}>
      {(value) => {
        const c = companionView(value);
        return (
          <div class="stack" data-test="companion">
            <div class="row intel-row">
              <span data-test="companion-sentence">{c.sentence}</span>
              <BadgeOf badge={c.badge} />
            </div>
            <For each={c.notes}>{(n) => <p class="quiet">{n}</p>}</For>
            <Show when={c.detail}>
              <p class="quiet small error-detail selectable">{c.detail}</p>
            </Show>
          </div>
        );
      }}
    </Shown>
  );
}

// How Corvex was attached to a session, in words: its mode and why, then one
// line per part (MCP server, hooks, governor, proxy, calls) with whether it
// is on and why.
export function AttachReport(props: { doc: Loaded | undefined; empty: string }) {
  return (
    <Show when={props.doc} keyed fallback={<p class="quiet">Reading…</p>}>
      {(v) => {
        if ("failed" in v) return <p class="error">{v.failed}</p>;
        const r = reportView(v.value);
        if (!r) return <p class="quiet">{props.empty}</p>;
        return (
          <div class="stack" data-test="attach-report-lines">
            <p>Mode: {r.mode}</p>
            <For each={r.lines}>
              {(l) => (
                <div class="row intel-row" data-test="attach-line">
                  <span class={`intel-on ${l.on ? "on" : "off"}`}>{l.on ? "●" : "○"}</span>
                  <strong>{l.name}</strong>
                  <span class="badge">{l.value}</span>
                  <span class="grow quiet">
                    {l.why}
                    {l.retry ? " Starting the session again may change this." : ""}
                  </span>
                </div>
              )}
            </For>
            <Show when={r.drift}>
              <p class="quiet">{r.drift}</p>
            </Show>
          </div>
        );
      }}
    </Show>
  );
}

export function VersionsCard(props: { doc: Loaded | undefined; installed?: Loaded | undefined }) {
  return (
    <Shown doc={props.doc}>
      {(value) => {
        // The companion's own answer may come after the update document:
        // the words follow it (the children of a shown document are untracked).
        const v = createMemo(() => {
          const i = props.installed;
          return versionsView(value, i && "value" in i ? companionView(i.value) : undefined);
        });
        return (
          <div class="stack" data-test="versions">
            <div class="row intel-row">
              <span>{v().sentence}</span>
              <For each={v().badges}>{(b) => <BadgeOf badge={b} />}</For>
            </div>
            <For each={v().notes}>{(n) => <p class="quiet">{n}</p>}</For>
          </div>
        );
      }}
    </Shown>
  );
}

function Lines(props: { lines: PostureLine[] }) {
  return (
    <For each={props.lines}>
      {(l) => (
        <div class="row intel-row">
          <strong>{l.name}</strong>
          <BadgeOf badge={l.badge} />
          <span class="quiet">{l.sentence}</span>
        </div>
      )}
    </For>
  );
}

export function ServicesLines(props: { doc: Loaded | undefined }) {
  return (
    <Shown doc={props.doc}>
      {(value) => (
        <div class="stack" data-test="services">
          <Lines lines={servicesView(value)} />
        </div>
      )}
    </Shown>
  );
}

export function SavingsCard(props: { doc: Loaded | undefined }) {
  return (
    <Shown doc={props.doc}>
      {(value) => {
        const v = savingsView(value);
        return (
          <div class="stack" data-test="savings">
            <p>{v.sentence}</p>
            <Show when={v.days.length}>
              <table class="plain-table">
                <thead>
                  <tr>
                    <th>Day</th>
                    <th>Input tokens</th>
                    <th>Saved</th>
                    <th>Commands</th>
                    <th>Worth</th>
                  </tr>
                </thead>
                <tbody>
                  <For each={v.days}>
                    {(d) => (
                      <tr>
                        <td>{d.date}</td>
                        <td>{d.input}</td>
                        <td>{d.saved}</td>
                        <td>{d.commands}</td>
                        <td>{d.usd}</td>
                      </tr>
                    )}
                  </For>
                </tbody>
              </table>
            </Show>
            <Show when={v.signed}>
              <p class="quiet">{v.signed}</p>
            </Show>
          </div>
        );
      }}
    </Shown>
  );
}

// Why the policy layers are not there, when they are not.
export function LayersNote(props: { doc: Loaded | undefined }) {
  return <Shown doc={props.doc}>{(value) => <Show when={offeredWhy(value)}>{(why) => <p class="quiet" data-test="layers-why">{why()}</p>}</Show>}</Shown>;
}

export function HistoryList(props: { doc: Loaded | undefined }) {
  return (
    <Shown doc={props.doc}>
      {(value) => {
        const why = offeredWhy(value);
        if (why) return <p class="quiet">{why}</p>;
        const rows = historyRows(value);
        if (rows.length === 0) return <p class="quiet">No changes yet.</p>;
        return (
          <For each={rows}>
            {(r) => (
              <div class="row intel-row">
                <span class="quiet">{r.when}</span>
                <span>{r.text}</span>
              </div>
            )}
          </For>
        );
      }}
    </Shown>
  );
}

export function PostureCard(props: { doc: Loaded | undefined }) {
  return (
    <Shown doc={props.doc}>
      {(value) => (
        <div class="stack" data-test="posture">
          <For each={postureView(value)}>
            {(l) => (
              <div class="row intel-row">
                <strong>{l.name}</strong>
                <BadgeOf badge={l.badge} />
                <span class="quiet">{l.sentence}</span>
              </div>
            )}
          </For>
        </div>
      )}
    </Shown>
  );
}

export function CapsCard(props: { doc: Loaded | undefined; enforced: Loaded | undefined }) {
  return (
    <div class="stack" data-test="caps">
      <Shown doc={props.doc}>
        {(value) => {
          const c = capsView(value);
          return (
            <>
              <p>{c.sentence}</p>
              <Show when={c.offers.length}>
                <div class="row intel-row">
                  <span class="quiet">Offers</span>
                  <For each={c.offers}>{(b) => <BadgeOf badge={b} />}</For>
                </div>
                <p class="quiet">{c.knowledge}</p>
              </Show>
              <Show when={c.tools.length}>
                <p class="quiet">Tools: {c.tools.join(", ")}</p>
              </Show>
            </>
          );
        }}
      </Shown>
      <Shown doc={props.enforced}>
        {(value) => {
          const e = enforcedView(value);
          return (
            <div class="row intel-row" data-test="enforced">
              <strong>Session policy</strong>
              <BadgeOf badge={e.badge} />
              <span class="quiet">{e.sentence}</span>
            </div>
          );
        }}
      </Shown>
    </div>
  );
}

function ListOf(props: { view: ListView; empty: string; children?: (id: string) => JSX.Element }) {
  const v = props.view;
  if ("why" in v) return <p class="quiet">{v.why}</p>;
  if (v.items.length === 0) return <p class="quiet">{props.empty}</p>;
  return (
    <For each={v.items}>
      {(it) => (
        <div class="row intel-row" data-test="listed">
          <strong>{it.title}</strong>
          <Show when={it.badge}>{(b) => <BadgeOf badge={b()} />}</Show>
          <span class="grow quiet">{it.detail}</span>
          {props.children?.(it.id)}
        </div>
      )}
    </For>
  );
}

// The project's own policies, beside its policy layers.
export function PoliciesList(props: { cwd: string }) {
  const [doc] = createResource(() => props.cwd, readPolicies);
  return (
    <div data-test="policies">
      <h4>Policies</h4>
      <Shown doc={doc()}>{(value) => <ListOf view={policiesView(value)} empty="The project has no policies." />}</Shown>
    </div>
  );
}

// The project's data sources: each can be checked, and four can be connected here.
export function ProvidersCard(props: { cwd: string }) {
  const [doc, { refetch }] = createResource(() => props.cwd, readProviders);
  const [checks, setChecks] = createSignal<Record<string, { sentence: string; error: boolean }>>({});
  const [source, setSource] = createSignal("github");
  const [values, setValues] = createSignal<Record<string, string>>({});
  const [say, setSay] = createSignal<{ sentence: string; error: boolean } | null>(null);
  const [busy, setBusy] = createSignal(false);

  async function check(id: string) {
    setChecks({ ...checks(), [id]: { sentence: "Checking…", error: false } });
    try {
      const c = await checkProvider(props.cwd, id);
      setChecks({ ...checks(), [id]: { sentence: c.sentence, error: !c.connected } });
    } catch (e) {
      setChecks({ ...checks(), [id]: { sentence: sentenceOf(e), error: true } });
    }
  }

  async function connect() {
    setBusy(true);
    setSay(null);
    try {
      const c = await connectProvider(props.cwd, source(), values());
      setSay({ sentence: c.sentence, error: !c.connected });
      if (c.connected) setValues({});
      void refetch();
    } catch (e) {
      setSay({ sentence: sentenceOf(e), error: true });
    }
    setBusy(false);
  }

  return (
    <div data-test="providers">
      <Shown doc={doc()}>
        {(value) => (
          <ListOf view={providersView(value)} empty="No data source is connected to this project.">
            {(id) => (
              <>
                <Show when={checks()[id]}>{(c) => <span class={c().error ? "error" : "quiet"} data-test="check-say">{c().sentence}</span>}</Show>
                <button class="small" data-test="provider-check" onClick={() => void check(id)}>
                  Check
                </button>
              </>
            )}
          </ListOf>
        )}
      </Shown>
      <h4>Connect a data source</h4>
      <form
        class="connect-form"
        data-test="provider-connect"
        onSubmit={(e) => {
          e.preventDefault();
          void connect();
        }}
      >
        <span class="quiet">Source</span>
        <select
          value={source()}
          onChange={(e) => {
            setSource(e.currentTarget.value);
            setValues({});
            setSay(null);
          }}
        >
          <For each={Object.entries(CONNECTABLE)}>{([id, s]) => <option value={id}>{s.title}</option>}</For>
        </select>
        <For each={CONNECTABLE[source()]?.settings ?? []}>
          {(s) => (
            <>
              <label class="quiet" for={`connect-${s.name}`}>
                {s.label}
              </label>
              <input
                id={`connect-${s.name}`}
                name={s.name}
                type={s.secret ? "password" : "text"}
                autocomplete="off"
                value={values()[s.name] ?? ""}
                onInput={(e) => setValues({ ...values(), [s.name]: e.currentTarget.value })}
              />
            </>
          )}
        </For>
        <span />
        <span class="row">
          <button type="submit" disabled={busy()}>
            {busy() ? "Testing…" : "Test and save"}
          </button>
          <span class="quiet">Empty optional settings are cleared.</span>
        </span>
      </form>
      <Show when={say()}>
        {(s) => (
          <p class={s().error ? "error" : "quiet"} data-test="connect-say">
            {s().sentence}
          </p>
        )}
      </Show>
    </div>
  );
}
