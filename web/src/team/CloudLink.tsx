// The link to the team's cloud: the status card of this computer and of each
// project in use (here and on hosts), the guided sign-in, sign-out, the
// organization's managed configuration, and sharing a project.
import { For, Show, createResource, createSignal, onCleanup } from "solid-js";
import { sentenceOf } from "../bridge";
import type { SyncState } from "../bridge/commands/cloud";
import type { StatusCard } from "../bridge/commands/cloudCommands";
import { confirm } from "../ui/dialog";
import { sessionControl } from "../state/sessions";
import { AddProject } from "./AddProject";
import { metricsOn, proofOf } from "./card";
import { cardLines, syncSummary, syncUnread, updateModeWords, vaultWords } from "./cloudWords";
import { projectsInUse, type ProjectPlace } from "./places";
import type { SigninStep } from "./signin";
import { cancelSignIn, cloudEpoch, cloudTick, newSignInRun, openPage, proveVault, readManaged, readStatusCard, readSyncState, setMetricsUpload, shareProject, signIn, signOut, unlinkProject } from "./cloudActions";
import { companionState } from "../state/companion";
import { ErrorLine } from "../ui/ErrorLine";
import { NotRead } from "../ui/CompanionNote";

export function SignIn() {
  const [steps, setSteps] = createSignal<SigninStep[]>([]);
  const [run, setRun] = createSignal<number | null>(null);
  const [url, setUrl] = createSignal("");
  const [own, setOwn] = createSignal(false);

  const start = async () => {
    const number = newSignInRun();
    setRun(number);
    setSteps([{ event: "start", tone: "info", text: "Starting the sign-in…" }]);
    await signIn(number, own() && url().trim() ? url().trim() : null, () => run() === number, (step) => setSteps((s) => [...s, step]));
    if (run() === number) setRun(null);
  };
  const cancel = () => {
    const number = run();
    if (number !== null) cancelSignIn(number);
  };

  return (
    <div class="card signin" data-testid="signin">
      <div class="card-head">
        <strong>Sign in to your team</strong>
        <span class="grow" />
        <Show
          when={run() === null}
          fallback={
            <button onClick={cancel} data-testid="signin-cancel">
              Cancel
            </button>
          }
        >
          <button class="primary" onClick={() => void start()} data-testid="signin-start">
            {steps().length ? "Sign in again" : "Sign in"}
          </button>
          <button class="ghost" onClick={() => void signOut()}>
            Sign out…
          </button>
        </Show>
      </div>
      <label class="check">
        <input type="checkbox" checked={own()} onChange={(e) => setOwn(e.currentTarget.checked)} disabled={run() !== null} /> My team uses its own cloud address
      </label>
      <Show when={own()}>
        <input value={url()} onInput={(e) => setUrl(e.currentTarget.value)} placeholder="https://corvex.example.com" aria-label="Cloud address" disabled={run() !== null} />
      </Show>
      <ol class="signin-steps" aria-live="polite">
        <For each={steps()}>
          {(s) => (
            <li class={`step ${s.tone}`}>
              <span>{s.text}</span>
              <Show when={s.code}>
                <code class="signin-code">{s.code}</code>
              </Show>
              <Show when={s.url}>
                {(u) => (
                  <button class="link" onClick={() => void openPage(u())}>
                    Open {u()}
                  </button>
                )}
              </Show>
            </li>
          )}
        </For>
      </ol>
    </div>
  );
}

export function Managed() {
  const [view] = createResource(readManaged);
  return (
    <Show when={view()}>
      {(m) => (
        <Show when={m().managed || m().error}>
          <div class="card managed" data-testid="managed">
            <div class="card-head">
              <strong>Managed by {m().org ?? "your organization"}</strong>
              <span class="badge">managed</span>
            </div>
            <p class="quiet small">These settings come from your organization{m().location ? ` (${m().location})` : ""}. They cannot be changed here.</p>
            <dl class="facts-list">
              <Show when={m().url}>
                <dt>Cloud</dt>
                <dd>{m().url}</dd>
              </Show>
              <Show when={updateModeWords(m().updates_mode, m().feed)}>
                {(t) => (
                  <>
                    <dt>Updates</dt>
                    <dd data-testid="managed-updates">{t()}</dd>
                  </>
                )}
              </Show>
              <Show when={m().held}>
                <dt>Updates held</dt>
                <dd>{m().held}</dd>
              </Show>
            </dl>
            <Show when={m().error}>
              <p class="error">{m().error}</p>
            </Show>
          </div>
        </Show>
      )}
    </Show>
  );
}

// The sync of one vault in words, or of every vault for this computer's card.
function SyncLines(props: { sync: SyncState | undefined; vault: string | null | undefined; all: boolean }) {
  const vaults = () => (props.sync?.ok ? props.sync.vaults.filter((v) => (props.all ? true : v.vault === props.vault)) : []);
  return (
    <div class="sync-lines" data-testid="sync-lines">
      <Show when={(props.all || syncUnread(props.sync)) && syncSummary(props.sync)}>
        {(t) => (
          <p class={syncUnread(props.sync) ? "warn-line" : "quiet small"} data-testid="sync-summary">
            {t()}
          </p>
        )}
      </Show>
      <For each={vaults()}>
        {(v) => {
          const lines = vaultWords(v);
          return (
            <Show when={lines.length}>
              <div class={v.problem || v.needs_login || v.error ? "warn-line" : "quiet small"} data-vault={v.vault}>
                <Show when={props.all}>
                  <strong>{v.vault}</strong>{" "}
                </Show>
                {lines.join(" ")}
              </div>
            </Show>
          );
        }}
      </For>
    </div>
  );
}

function Metrics(props: { card: StatusCard }) {
  const c = () => props.card;
  const rule = () => (typeof c().metrics_rule_off === "string" ? (c().metrics_rule_off as string) : null);
  const [on, setOn] = createSignal<boolean | null>(null);
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal("");
  const shown = () => on() ?? metricsOn(c());
  const change = async (box: HTMLInputElement) => {
    const want = box.checked;
    setBusy(true);
    setError("");
    const refused = await setMetricsUpload(want);
    if (refused === null) setOn(want);
    else {
      // The box shows what Corvex holds, not what was asked.
      box.checked = shown();
      setError(refused);
    }
    setBusy(false);
  };
  return (
    <div class="metrics" data-testid="metrics-upload">
      <label class="check">
        <input type="checkbox" checked={shown()} disabled={busy() || rule() !== null} onChange={(e) => void change(e.currentTarget)} aria-label="Upload host metrics" /> Upload this computer's host metrics to the team
      </label>
      <Show when={rule()}>
        <p class="quiet small">Your {rule() === "org" ? "organization" : rule()} has turned metrics sharing off.</p>
      </Show>
      <Show when={error()}>
        <ErrorLine sentence={error()} />
      </Show>
    </div>
  );
}

function StatusCardView(props: { place: ProjectPlace | null; sync: SyncState | undefined; onRefresh: () => void }) {
  // Asked again by the person: read afresh too.
  const [again, setAgain] = createSignal(0);
  const [card] = createResource(
    () => [cloudEpoch() + again(), props.place?.root, props.place?.host] as const,
    ([n, root, host]) => readStatusCard(root, host, n > 0),
  );
  const [busy, setBusy] = createSignal(false);
  const share = async () => {
    const root = props.place?.root;
    if (!root) return;
    setBusy(true);
    await shareProject(root);
    setBusy(false);
  };
  const prove = async () => {
    const place = props.place;
    if (!place?.root) return;
    setBusy(true);
    await proveVault(place);
    setBusy(false);
  };
  const unshare = async () => {
    const root = props.place?.root;
    const c = card();
    if (!root || !c) return;
    const ok = await confirm({
      title: "Stop sharing this project?",
      body: [`${c.project?.name ?? root} stops syncing with the vault ${c.project?.vault ?? ""}.`, "Drafts not yet synced are dropped."],
      confirmLabel: "Stop sharing",
      danger: true,
    });
    if (!ok) return;
    setBusy(true);
    await unlinkProject(root);
    setBusy(false);
  };
  return (
    <div class="card status-card" data-testid="status-card">
      <div class="card-head">
        <strong>{props.place ? props.place.name : "This computer"}</strong>
        <Show when={props.place?.host}>
          <span class="badge">{props.place!.host}</span>
        </Show>
        <span class="grow" />
        <Show when={card()}>
          {(c) => <span class={c().connected ? "badge ok" : "badge"}>{c().ok ? (c().connected ? "linked" : "not linked") : "unknown"}</span>}
        </Show>
        <button
          class="icon"
          aria-label="Refresh"
          title="Refresh"
          onClick={() => {
            setAgain((n) => n + 1);
            props.onRefresh();
          }}
        >
          ↻
        </button>
      </div>
      <Show when={card()} fallback={<p class="quiet">Reading…</p>}>
        {(c) => (
          <Show when={c().ok} fallback={<NotRead text={c().error ?? "The status could not be read."} />}>
            <dl class="facts-list">
              <Show when={c().workspace ?? c().org}>
                <dt>Team</dt>
                <dd>
                  {c().workspace ?? c().org}
                  {c().org_slug ? ` (${c().org_slug})` : ""}
                  {c().role ? ` · ${c().role}` : ""}
                </dd>
              </Show>
              <Show when={c().person}>
                <dt>Account</dt>
                <dd>
                  {c().person}
                  {c().person_email ? ` <${c().person_email}>` : ""}
                </dd>
              </Show>
              <Show when={c().instance}>
                <dt>Computer</dt>
                <dd>{c().instance}</dd>
              </Show>
              <Show when={c().rights?.length}>
                <dt>Rights</dt>
                <dd>{c().rights!.join(", ")}</dd>
              </Show>
              <Show when={c().last_contact}>
                <dt>Last contact</dt>
                <dd>{c().last_contact}</dd>
              </Show>
              <For each={cardLines(c())}>
                {(l) => (
                  <>
                    <dt>{l.label}</dt>
                    <dd>{l.text}</dd>
                  </>
                )}
              </For>
              <Show when={c().project}>
                {(p) => (
                  <>
                    <dt>Vault</dt>
                    <dd>{p().shared ? p().vault : p().foreign ? `belongs to another account (${p().foreign})` : (p().note ?? "not shared")}</dd>
                  </>
                )}
              </Show>
            </dl>
            <SyncLines sync={props.sync} vault={c().project?.vault} all={!props.place} />
            <Show when={!props.place && c().connected}>
              <Metrics card={c()} />
            </Show>
            <Show when={props.place && c().connected && proofOf(c())}>
              {(p) => (
                <div class="proof-line" data-testid="vault-proof">
                  <span class={p().proven ? "ok-text small" : "quiet small"}>{p().text}</span>
                  <Show when={!p().proven}>
                    <button class="ghost" onClick={() => void prove()} disabled={busy()}>
                      Prove it is your team's
                    </button>
                  </Show>
                </div>
              )}
            </Show>
            <Show when={!c().connected && !props.place}>
              <p class="quiet small">Not signed in: sign in below to reach your team.</p>
            </Show>
            <Show when={props.place && !props.place.host && c().connected}>
              <div class="card-actions">
                <Show when={c().project?.shared} fallback={<button onClick={() => void share()} disabled={busy()}>Share this project…</button>}>
                  <button class="danger" onClick={() => void unshare()} disabled={busy()}>
                    Stop sharing…
                  </button>
                </Show>
              </div>
              <ShareConsent root={props.place!.root} />
            </Show>
          </Show>
        )}
      </Show>
    </div>
  );
}

// The team's page asks for this computer's consent to a sharing request:
// Corvex gives it in a terminal, in the project's folder.
function ShareConsent(props: { root: string }) {
  const [id, setId] = createSignal("");
  const [said, setSaid] = createSignal<{ ok: boolean; text: string } | null>(null);
  const consent = async () => {
    const request = id().trim();
    if (!request) return;
    setSaid(null);
    const start = sessionControl()?.start;
    if (!start) return setSaid({ ok: false, text: "Terminals cannot be started from here." });
    try {
      await start({ agent: "shell", driver: "shell", cwd: props.root, title: "Corvex: consent to sharing", cloudConnect: true, shareConsent: request });
      setSaid({ ok: true, text: "Corvex asks for your consent in its own terminal; the card shows the vault once it is shared." });
      setId("");
    } catch (e) {
      setSaid({ ok: false, text: sentenceOf(e) });
    }
  };
  return (
    <form class="row share-consent" data-testid="share-consent" onSubmit={(e) => { e.preventDefault(); void consent(); }}>
      <input class="grow small" value={id()} onInput={(e) => setId(e.currentTarget.value)} placeholder="Sharing request from your team's page (cns_…)" aria-label="Sharing request" />
      <button class="small" type="submit" disabled={!id().trim()}>
        Consent…
      </button>
      <Show when={said()}>
        {(s) => (
          <p class={s().ok ? "quiet small" : "error small"} role={s().ok ? "status" : "alert"}>
            {s().text}
          </p>
        )}
      </Show>
    </form>
  );
}

export function CloudLink() {
  // Read afresh after a change, on the timer or on Refresh, as the cards
  // are: Corvex keeps its answer for a minute, which a read then passes by.
  const [syncAgain, setSyncAgain] = createSignal(0);
  const [sync] = createResource(
    () => [cloudEpoch(), syncAgain()] as const,
    ([epoch, again]) => readSyncState(epoch + again > 0),
  );
  const refreshSync = () => setSyncAgain((n) => n + 1);
  // Read again on the timer only while the companion may be there to answer.
  const timer = setInterval(() => companionState() !== "missing" && cloudTick(), 120_000);
  onCleanup(() => clearInterval(timer));
  return (
    <section aria-label="Cloud link" class="team-section">
      <header class="row">
        <h2>Cloud link</h2>
        <span class="grow" />
        <AddProject />
      </header>
      <Managed />
      <div class="cards-grid">
        <StatusCardView place={null} sync={sync()} onRefresh={refreshSync} />
        <For each={projectsInUse()}>{(p) => <StatusCardView place={p} sync={sync()} onRefresh={refreshSync} />}</For>
      </div>
      <SignIn />
    </section>
  );
}
