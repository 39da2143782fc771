// What the work costs: the team's quotas and credit, model credit, the
// gateway's state, the exchange audit, the token account per role and
// session (with charts per role and per project), the logbook with its query
// and a chart over time, the savings and evidence reports, cloud computers.
import { For, Show, createResource, createSignal, type JSX } from "solid-js";
import type { QuotaRow } from "../bridge/commands/usage";
import { followed } from "../state/lands";
import { sessions } from "../state/sessions";
import { spendColumns, tokenColumns } from "./history";
import { ledgerSessions, usageHistory } from "./recorder";
import { openTopUp, readCloudUsage, readCredit, readGateway, readLogbook, readTokenAccount } from "./reads";
import { creditView } from "./documents";
import { Chart } from "./Chart";
import { ComputersCard } from "./ComputersCard";
import { gatewayLine } from "./gateway";
import { DocCard as Card, AuditCard, CreditCard, EvidenceCard, MemoryCard, MergedTasks, SavingsCard, TodayCard } from "./DocumentCards";
import { compact, countedText, figure, perDay, quotaName, totalsBy, usageAbsent, usd } from "./chart";
import "./usage.css";
import { momentText } from "../ui/failures";
import { CompanionNote } from "../ui/CompanionNote";

function Quota(props: { row: QuotaRow }) {
  const pct = () => (props.row.limit > 0 ? Math.min(100, (props.row.used / props.row.limit) * 100) : 0);
  return (
    <div class={`quota ${props.row.state ?? ""}`}>
      <div class="row">
        <span>{quotaName(props.row.resource)}</span>
        <span class="grow" />
        <span class="quiet small">
          {figure(props.row.resource, props.row.used)} of {figure(props.row.resource, props.row.limit)}
          {props.row.reset_at ? ` · resets ${momentText("reset_at", props.row.reset_at) ?? props.row.reset_at}` : ""}
        </span>
      </div>
      <div class="meter" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(pct())} aria-label={props.row.resource}>
        <div class="meter-fill" style={{ width: `${pct()}%` }} />
      </div>
      <Show when={props.row.state === "full" && props.row.next_step}>
        <p class="warn-line">{props.row.next_step === "top_up" ? "Used up: top up your team's credit to go on." : "Used up: contact your team's admin."}</p>
      </Show>
    </div>
  );
}

function Quotas() {
  const [doc, { refetch }] = createResource(readCloudUsage);
  const credit = () => doc()?.model_credit ?? null;
  return (
    <Card title="Quota and credit" testid="usage-quota" refresh={() => void refetch()}>
      <Show when={doc()} fallback={<p class="quiet">Reading…</p>}>
        {(d) => (
          <Show when={d().ok} fallback={<p class="quiet small">{d().error ?? "Not available."}</p>}>
            <Show when={d().available} fallback={<p class="quiet small">{usageAbsent(d().code)}</p>}>
              <For each={d().quotas} fallback={<p class="quiet small">No quota applies.</p>}>{(q) => <Quota row={q} />}</For>
              <Show when={credit()}>
                {(c) => (
                  <div class="credit">
                    <strong>{typeof c().left_usd_micros === "number" ? usd(c().left_usd_micros!) : "—"}</strong> of model credit left
                    {typeof c().limit_usd_micros === "number" ? ` (of ${usd(c().limit_usd_micros!)})` : ""}
                    {c().reset_at ? ` · resets ${momentText("reset_at", c().reset_at) ?? c().reset_at}` : ""}
                    <Show when={c().top_up_url}>
                      {(u) => (
                        <button class="link" onClick={() => openTopUp(u())}>
                          Top up
                        </button>
                      )}
                    </Show>
                  </div>
                )}
              </Show>
            </Show>
          </Show>
        )}
      </Show>
    </Card>
  );
}

function TokenAccountCard() {
  const [account, { refetch }] = createResource(
    () => ({ list: ledgerSessions(), landed: followed() }),
    ({ list, landed }) => readTokenAccount(list, landed),
  );
  const projectOf = (key: string) => {
    const s = sessions.list.find((x) => x.id === key);
    const root = s?.projectRoot ?? s?.cwd ?? "";
    return root.split("/").filter(Boolean).pop() ?? "(none)";
  };
  const byRole = () => totalsBy(account()?.by_role ?? [], (r) => r.role ?? "no role", (r) => r.total);
  const byProject = () => totalsBy(account()?.sessions ?? [], (s) => projectOf(s.key), (s) => s.total);
  return (
    <Card title="Tokens by role and session" testid="usage-tokens" refresh={() => void refetch()}>
      <Show when={(account() as { error?: string } | undefined)?.error}>
        <p class="error">{(account() as { error?: string }).error}</p>
      </Show>
      <div class="charts-row">
        <Chart title="Per role" kind="bars" columns={{ x: byRole().labels.map((_, i) => i), series: [{ label: "tokens", values: byRole().values }] }} labels={byRole().labels} testid="chart-role" />
        <Chart title="Per project" kind="bars" columns={{ x: byProject().labels.map((_, i) => i), series: [{ label: "tokens", values: byProject().values }] }} labels={byProject().labels} testid="chart-project" />
      </div>
      <table class="usage-table">
        <thead>
          <tr>
            <th>Session</th>
            <th>Role</th>
            <th>Counted</th>
            <th class="num">Tokens</th>
          </tr>
        </thead>
        <tbody>
          <For each={account()?.sessions ?? []} fallback={<tr><td colSpan={4} class="quiet">No session with tokens yet.</td></tr>}>
            {(s) => (
              <tr>
                <td>{s.name}</td>
                <td>{s.role ?? "—"}</td>
                <td class="quiet">{countedText(s.attribution)}</td>
                <td class="num">{compact(s.total)}</td>
              </tr>
            )}
          </For>
        </tbody>
      </table>
      <MergedTasks merges={account()?.merges ?? []} />
    </Card>
  );
}

// Spend and tokens per day, from the readings this computer took.
function OverTime() {
  const spend = () => spendColumns(usageHistory());
  const tokens = () => tokenColumns(usageHistory());
  const total = () => spend().series[0]?.values.reduce<number>((s, v) => s + (v ?? 0), 0) ?? 0;
  return (
    <Card title="Cost and tokens over time" testid="usage-over-time">
      <p class="quiet small">
        As this computer saw it: each read of your team's usage and of this app's sessions counts, so days it was off show as gaps.
        <Show when={spend().x.length}> {usd(total() * 1e6)} of model credit in the days shown.</Show>
      </p>
      <div class="charts-row">
        <Show when={spend().x.length} fallback={<p class="quiet small chart-empty">No reading of the team's model credit yet.</p>}>
          <Chart title="Model credit spent per day" kind="time" columns={spend()} format={(n) => usd(n * 1e6)} testid="chart-cost" />
        </Show>
        <Show when={tokens().x.length} fallback={<p class="quiet small chart-empty">No reading of this app's tokens yet.</p>}>
          <Chart title="Tokens per day" kind="time" columns={tokens()} testid="chart-tokens" />
        </Show>
      </div>
    </Card>
  );
}

function Logbook() {
  const [query, setQuery] = createSignal("");
  const [kind, setKind] = createSignal("");
  const [days, setDays] = createSignal(30);
  const [read, { refetch }] = createResource(
    () => ({ q: query(), k: kind(), d: days() }),
    ({ q, k, d }) => readLogbook(q, k, d),
  );
  const events = () => read()?.events ?? [];
  const columns = () => perDay(events(), (e) => (typeof e.t === "number" ? e.t : null), (e) => e.kind, (e) => (typeof e.count === "number" ? e.count : 1));
  const kinds = () => [...new Set(events().map((e) => e.kind))].sort();
  return (
    <Card title="Logbook" testid="usage-logbook" refresh={() => void refetch()}>
      <div class="row">
        <input class="grow" value={query()} onChange={(e) => setQuery(e.currentTarget.value)} placeholder="Search the logbook" aria-label="Search the logbook" />
        <select value={kind()} onChange={(e) => setKind(e.currentTarget.value)} aria-label="Kind">
          <option value="">Every kind</option>
          <For each={kinds()}>{(k) => <option value={k}>{k}</option>}</For>
        </select>
        <select value={String(days())} onChange={(e) => setDays(Number(e.currentTarget.value))} aria-label="Period">
          <option value="7">7 days</option>
          <option value="30">30 days</option>
          <option value="90">90 days</option>
        </select>
      </div>
      <Show when={(read() as { error?: string } | undefined)?.error}>
        <p class="error">{(read() as { error?: string }).error}</p>
      </Show>
      <Chart title="Events per day" kind="time" columns={columns()} testid="chart-logbook" />
      <p class="quiet small">
        {read()?.shown ?? 0} shown of {read()?.total ?? 0}
      </p>
      <ul class="plain logbook">
        <For each={events().slice(-50).reverse()}>
          {(e) => (
            <li>
              <span class="quiet small">{new Date(e.t).toLocaleString()}</span> <span class="badge">{e.kind}</span> {e.summary ?? e.state ?? e.tool ?? ""} <span class="quiet small">{e.session ?? ""}</span>
            </li>
          )}
        </For>
      </ul>
    </Card>
  );
}

// The balance for Claude Code sessions, said as a sentence; refreshing asks
// the cloud afresh instead of taking the minute-old reading.
function GatewayCard() {
  let forced = false;
  const [view, { refetch }] = createResource(() => readGateway(forced));
  // Where extra usage is bought, when the model credit names a page for it.
  const [credit] = createResource(readCredit);
  const topUp = () => {
    const c = credit();
    return c ? creditView(c).top_up_url : null;
  };
  const refresh = () => {
    forced = true;
    void refetch();
  };
  return (
    <Card title="Model gateway" testid="usage-gateway" refresh={refresh}>
      <Show when={view()} fallback={<p class="quiet small">Reading…</p>}>
        {(v) => {
          const line = () => gatewayLine(v(), topUp());
          return (
            <p class={line().tone === "held" ? "warn-line" : line().tone === "quiet" ? "quiet small" : "small"} data-tone={line().tone}>
              {line().text}
              <Show when={line().buy}>
                {(url) => (
                  <>
                    {" "}
                    <button class="link" data-testid="gateway-buy" onClick={() => openTopUp(url())}>
                      Buy extra usage
                    </button>
                  </>
                )}
              </Show>
            </p>
          );
        }}
      </Show>
    </Card>
  );
}

export function UsageView() {
  return (
    <div class="usage-page" data-testid="usage-view">
      <header class="review-head">
        <strong>Usage</strong>
        <span class="quiet">what the work costs</span>
      </header>
      <CompanionNote sentence="The team's quotas, the Corvex balance and the savings come from Corvex, which is not installed on this computer; the logbook and this computer's token counts still show." />
      <div class="usage-grid">
        <Quotas />
        <CreditCard />
        <TodayCard />
        <GatewayCard />
        <AuditCard />
      </div>
      <OverTime />
      <TokenAccountCard />
      <div class="logbook-row">
        <Logbook />
        <MemoryCard />
      </div>
      <div class="usage-grid">
        <SavingsCard />
        <EvidenceCard />
        <ComputersCard />
      </div>
    </div>
  );
}
