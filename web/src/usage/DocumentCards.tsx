// The usage page's document cards: model credit, exchange audit, today's and
// the month's savings, the evidence report with its checks and export, the
// Orchestrator's memory and the tokens per merged task. Each renders what
// ./documents works out of its answer.
import { For, Show, createResource, createSignal, type JSX } from "solid-js";
import type { EvidenceExport, EvidenceVerify, SavingsReport } from "../bridge/commands/companion";
import type { MergeTokens } from "../bridge/commands/surface";
import { usageHistory } from "./recorder";
import * as reads from "./reads";
import { auditTable, creditView, evidenceTables, evidenceView, exportName, exportView, localDate, memoryView, mergeRows, monthView, todayFigures, verifyView, type Figure } from "./documents";

type Doc = reads.Doc;

// A table of figures: one header per column, a row of cells per entry; a
// column marked "num" is right-aligned, "mono" set in the fixed font.
function Table(props: { testid?: string; columns: readonly [string, string?][]; rows: readonly (string | number)[][]; empty?: string }) {
  return (
    <table class="usage-table" data-testid={props.testid}>
      <thead>
        <tr>
          <For each={props.columns}>{([label, cls]) => <th class={cls === "num" ? "num" : undefined}>{label}</th>}</For>
        </tr>
      </thead>
      <tbody>
        <For each={props.rows} fallback={props.empty ? <tr><td colSpan={props.columns.length} class="quiet">{props.empty}</td></tr> : undefined}>
          {(row) => (
            <tr>
              <For each={row}>{(cell, i) => <td class={props.columns[i()]?.[1]}>{cell}</td>}</For>
            </tr>
          )}
        </For>
      </tbody>
    </table>
  );
}

// A card of the Usage view: its title, a refresh where it reads afresh.
export function DocCard(props: { title: string; testid?: string; refresh?: () => void; children: JSX.Element }) {
  return (
    <div class="card" data-testid={props.testid}>
      <div class="card-head">
        <strong>{props.title}</strong>
        <span class="grow" />
        <Show when={props.refresh}>
          <button class="icon" aria-label={`Refresh ${props.title}`} onClick={() => props.refresh!()}>
            ↻
          </button>
        </Show>
      </div>
      {props.children}
    </div>
  );
}

function Figures(props: { figures: Figure[] }) {
  return (
    <dl class="usage-figures">
      <For each={props.figures}>
        {(f) => (
          <div>
            <dt>{f.label}</dt>
            <dd>{f.value}</dd>
          </div>
        )}
      </For>
    </dl>
  );
}

const Reading = () => <p class="quiet small">Reading…</p>;

export function CreditCard() {
  const [doc, { refetch }] = createResource(reads.readCredit);
  return (
    <DocCard title="Model credit" testid="usage-credit" refresh={() => void refetch()}>
      <Show when={doc()} fallback={<Reading />}>
        {(d) => {
          const v = () => creditView(d(), usageHistory());
          return (
            <>
              <Show when={v().balance}>
                <p class="credit-balance">
                  <strong>{v().balance}</strong> left
                  <Show when={v().state}>{(st) => <span class={`badge credit-${st().tone}`}> {st().word}</span>}</Show>
                </p>
              </Show>
              <Show when={v().used_pct !== null}>
                <div class="meter" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={v().used_pct!} aria-label="Model credit used">
                  <div class="meter-fill" style={{ width: `${v().used_pct}%` }} />
                </div>
              </Show>
              <Show when={v().note}>
                <p class="quiet small">{v().note}</p>
              </Show>
              <Figures figures={v().figures} />
              <Show when={v().lines.length}>
                <p class="quiet small">{v().lines.join(" · ")}</p>
              </Show>
              <Show when={v().top_up_url}>
                {(u) => (
                  <button class="link" onClick={() => reads.openTopUp(u())}>
                    Top up
                  </button>
                )}
              </Show>
              <Show when={v().history.length}>
                <h4>As this computer saw it</h4>
                <Table testid="credit-history" columns={[["Day"], ["Spent", "num"], ["Used by then", "num"]]} rows={v().history.map((h) => [h.day, h.spent, h.used])} />
              </Show>
            </>
          );
        }}
      </Show>
    </DocCard>
  );
}

export function AuditCard() {
  const [doc, { refetch }] = createResource(reads.readAudit);
  return (
    <DocCard title="Exchange audit" testid="usage-audit" refresh={() => void refetch()}>
      <Show when={doc()} fallback={<Reading />}>
        {(d) => {
          const t = () => auditTable(d());
          return (
            <>
              <Show when={t().total}>
                <p class="quiet small">{t().total}</p>
              </Show>
              <Show when={t().note}>
                <p class="quiet small">{t().note}</p>
              </Show>
              <Show when={t().rows.length}>
                <div class="usage-scroll">
                  <table class="usage-table" data-testid="audit-entries">
                    <thead>
                      <tr>
                        <For each={t().columns}>{(c) => <th>{c}</th>}</For>
                      </tr>
                    </thead>
                    <tbody>
                      <For each={t().rows}>{(r) => <tr><For each={r}>{(c) => <td>{c}</td>}</For></tr>}</For>
                    </tbody>
                  </table>
                </div>
              </Show>
            </>
          );
        }}
      </Show>
    </DocCard>
  );
}

// The companion keeps its answer a minute, so asking on every refresh is cheap.
export function TodayCard() {
  const [doc, { refetch }] = createResource(() => reads.readToday(localDate(new Date())));
  return (
    <DocCard title="Saved today" testid="usage-today" refresh={() => void refetch()}>
      <Show when={doc()} fallback={<Reading />}>
        {(d) => {
          const v = () => todayFigures(d());
          return (
            <>
              <Figures figures={v().figures} />
              <Show when={v().note}>
                <p class="quiet small">{v().note}</p>
              </Show>
            </>
          );
        }}
      </Show>
    </DocCard>
  );
}

export function SavingsCard() {
  const now = new Date();
  const month = localDate(now).slice(0, 7);
  const [doc] = createResource(() => reads.readMonth(month, localDate(now)));
  return (
    <DocCard title={`Savings in ${month}`} testid="usage-savings">
      <Show when={doc()} fallback={<Reading />}>
        {(d) => {
          const v = () => monthView(d());
          return (
            <>
              <Show when={v().note}>
                <p class="quiet small">{v().note}</p>
              </Show>
              <Show when={d().ok}>
                <Figures figures={v().figures} />
                <p class="quiet small">{v().signed}</p>
              </Show>
              <Show when={v().days.length}>
                <div class="usage-scroll">
                  <Table testid="savings-days" columns={[["Day"], ["Input", "num"], ["Saved", "num"], ["Commands", "num"], ["Dollars", "num"]]} rows={v().days.map((r) => [r.date, r.input, r.saved, r.commands, r.usd])} />
                </div>
              </Show>
            </>
          );
        }}
      </Show>
    </DocCard>
  );
}

function Verify() {
  const [busy, setBusy] = createSignal(false);
  const [doc, setDoc] = createSignal<EvidenceVerify | null>(null);
  const [error, setError] = createSignal("");
  const run = async () => {
    setBusy(true);
    setError("");
    const r = await reads.verifyEvidence();
    if ("doc" in r) setDoc(r.doc);
    else setError(r.error);
    setBusy(false);
  };
  const v = () => (doc() ? verifyView(doc()!) : null);
  return (
    <div data-testid="evidence-verify">
      <button onClick={() => void run()} disabled={busy()}>
        {busy() ? "Verifying…" : "Verify chains"}
      </button>
      <Show when={error()}>
        <p class="error">{error()}</p>
      </Show>
      <Show when={v()}>
        {(x) => (
          <>
            <Show when={x().error}>
              <p class="error">{x().error}</p>
            </Show>
            <ul class="plain chains">
              <For each={x().chains}>
                {(c) => (
                  <li data-state={c.state}>
                    <strong>{c.name}</strong> <span class={`badge chain-${c.state}`}>{c.state === "valid" ? "intact" : c.state === "broken" ? "broken" : "unknown"}</span> {c.line}
                  </li>
                )}
              </For>
            </ul>
            <Show when={x().at}>
              <p class="quiet small">Checked {x().at}</p>
            </Show>
          </>
        )}
      </Show>
    </div>
  );
}

// The parent folder is typed or chosen in the folder dialog; the export's own
// folder is named here, and the companion writes into it.
function Export() {
  const [parent, setParent] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [done, setDone] = createSignal<EvidenceExport | null>(null);
  const [error, setError] = createSignal("");
  const choose = async () => {
    setError("");
    const picked = await reads.chooseEvidenceFolder(parent());
    if ("error" in picked) setError(picked.error);
    else if (picked.path) setParent(picked.path);
  };
  const run = async () => {
    setError("");
    setDone(null);
    setBusy(true);
    const r = await reads.exportEvidence(parent().trim(), exportName(new Date()));
    if ("done" in r) setDone(r.done);
    else setError(r.error);
    setBusy(false);
  };
  const v = () => (done() ? exportView(done()!) : null);
  return (
    <div data-testid="evidence-export">
      <div class="row">
        <input class="grow" value={parent()} onInput={(e) => setParent(e.currentTarget.value)} placeholder="Folder to put the evidence in" aria-label="Folder to put the evidence in" />
        <button type="button" onClick={() => void choose()}>
          Choose…
        </button>
        <button onClick={() => void run()} disabled={busy() || !parent().trim()}>
          {busy() ? "Exporting…" : "Export evidence…"}
        </button>
      </div>
      <Show when={error()}>
        <p class="error">{error()}</p>
      </Show>
      <Show when={v()}>
        {(x) => (
          <>
            <p class="small">Written to {x().output}</p>
            <Show when={x().note}>
              <p class="quiet small">{x().note}</p>
            </Show>
            <Show when={x().files.length}>
              <Table testid="export-files" columns={[["File"], ["Size", "num"], ["SHA-256", "mono digest"]]} rows={x().files.map((f) => [f.path, f.size, f.sha256])} />
            </Show>
          </>
        )}
      </Show>
    </div>
  );
}

export function EvidenceCard() {
  const [doc, { refetch }] = createResource(reads.readReport);
  return (
    <DocCard title="Evidence report (30 days)" testid="usage-evidence" refresh={() => void refetch()}>
      <Show when={doc()} fallback={<Reading />}>
        {(d) => (
          <Show when={!("error" in d())} fallback={<p class="error">{(d() as { error: string }).error}</p>}>
            {(() => {
              const v = () => evidenceView(d() as SavingsReport);
              return (
                <>
                  <Show when={v().at}>
                    <p class="quiet small">Built {v().at}</p>
                  </Show>
                  <Show when={v().note}>
                    <p class="quiet small">{v().note}</p>
                  </Show>
                  <Figures figures={v().figures} />
                  <Show when={v().models.length}>
                    <Table testid="evidence-models" columns={[["Model"], ["Requests", "num"], ["Cost", "num"]]} rows={v().models.map((m) => [m.model, m.requests, m.cost])} />
                  </Show>
                  <For each={evidenceTables(d() as SavingsReport)}>
                    {(t) => (
                      <details class="evidence-table" data-table={t.title}>
                        <summary>
                          {t.title} <span class="quiet small">{t.rows.length}</span>
                        </summary>
                        <div class="usage-scroll">
                          <Table columns={t.columns.map((c) => [c] as [string])} rows={t.rows} />
                        </div>
                      </details>
                    )}
                  </For>
                </>
              );
            })()}
          </Show>
        )}
      </Show>
      <div class="evidence-actions">
        <Verify />
        <Export />
      </div>
    </DocCard>
  );
}

export function MemoryCard() {
  type Memory = Parameters<typeof memoryView>[0];
  // A refresh reads the Orchestrator's knowledge afresh instead of the minute-old copy.
  const [doc, { refetch }] = createResource<Memory, true>(
    () => true,
    (_k, info) =>
      reads.readMemory(info.refetching === true),
  );
  return (
    <DocCard title="What the Orchestrator learned" testid="usage-memory" refresh={() => void refetch()}>
      <Show when={doc()} fallback={<Reading />}>
        {(d) => {
          const v = () => memoryView(d());
          return (
            <>
              <Show when={v().note}>
                <p class="quiet small">{v().note}</p>
              </Show>
              <For each={v().groups}>
                {(g) => (
                  <section class="memory-group" data-group={g.title}>
                    <h4>
                      {g.title} <span class="quiet small">{g.facts.length}</span>
                    </h4>
                    <ul class="plain">
                      <For each={g.facts} fallback={<li class="quiet small">None yet.</li>}>
                        {(f) => (
                          <li>
                            {f.text}
                            <Show when={f.updated}>
                              <span class="quiet small"> · {f.updated}</span>
                            </Show>
                          </li>
                        )}
                      </For>
                    </ul>
                  </section>
                )}
              </For>
            </>
          );
        }}
      </Show>
    </DocCard>
  );
}

export function MergedTasks(props: { merges: readonly MergeTokens[] }) {
  const rows = () => mergeRows(props.merges);
  return (
    <div data-testid="usage-merges">
      <h4>Tokens per merged task</h4>
      <Table
        columns={[["Task"], ["Merge", "mono"], ["Sessions"], ["Tokens", "num"], ["Counted", "quiet"]]}
        rows={rows().map((r) => [r.task, r.merge, r.sessions, r.tokens, r.note])}
        empty="No merged task among the closed sessions yet."
      />
    </div>
  );
}
