// The agents' bus and the team's messages: who is on the bus and what they
// say to each other (here and on hosts), posting to agents (with files) and
// to the people of the team through the project's vault, the live channel;
// team chat (team/chat), messages
// between sessions, presence and members, leases and claims, diaries and
// briefs for sub-agents.
import { For, Show, createResource, createSignal, onMount } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import type { DirectMessage } from "../bridge/commands/surface";
import type { Diary, FailedDocument, Lease, MembersAnswer } from "../bridge/commands/bus";
import { openTab } from "../state/workbench";
import { sessionById } from "../state/sessions";
import { toast } from "../state/toasts";
import type { AttachedFile } from "../state/attachments";
import { companionSentence, diaryLine, postTarget, targetValue, teamPostOutcome, vaultAddress, withFiles } from "./bus";
import { packView } from "./briefPack";
import { Files } from "./Files";
import { BusNotice } from "./BusNotice";
import { TeamChat } from "./chat/TeamChat";
import { hostsInUse, localRootsByView } from "./places";
import { readBus } from "./reads";
import { busState } from "./stores";
import { ErrorLine } from "../ui/ErrorLine";
import { CompanionNote } from "../ui/CompanionNote";

function text(v: unknown): string {
  if (typeof v === "string") return v;
  if (v === null || v === undefined) return "";
  return JSON.stringify(v);
}

function when(v: unknown): string {
  if (typeof v !== "string") return "";
  const t = Date.parse(v);
  return Number.isFinite(t) ? new Date(t).toLocaleTimeString() : v;
}

// The project a brief goes to, set from an agent's row.
const [briefTo, setBriefTo] = createSignal<string | null>(null);

function openSession(id: string | null | undefined) {
  const s = id ? sessionById(id) : undefined;
  if (s) openTab({ key: `${s.kind === "terminal" ? "terminal" : "chat"}:${s.id}`, kind: s.kind === "terminal" ? "terminal" : "chat", title: s.title, sessionId: s.id });
}

function Agents() {
  return (
    <div class="bus-agents" data-testid="bus-agents">
      <For each={busState().agents} fallback={<p class="quiet">No agent is on the bus.</p>}>
        {(a) => (
          <div class={a.alive === false ? "agent-row gone" : "agent-row"}>
            <span class={a.alive ? "dot working" : "dot"} />
            <strong>{a.agent_id || "(no id)"}</strong>
            <Show when={a.role}>
              <span class="badge">{text(a.role)}</span>
            </Show>
            <Show when={a.machine}>
              <span class="badge">{a.machine}</span>
            </Show>
            <span class="quiet grow ellipsis">{text(a.status_message ?? a.status)}</span>
            <Show when={a.session && sessionById(a.session)}>
              <button class="link" onClick={() => openSession(a.session)}>
                {sessionById(a.session!)!.title}
              </button>
            </Show>
            <Show when={!a.machine && typeof a.project_root === "string" && a.project_root}>
              <button
                class="ghost small"
                title="Brief a sub-agent in this agent's project"
                onClick={() => {
                  setBriefTo(a.project_root as string);
                  document.querySelector<HTMLTextAreaElement>("textarea[aria-label='Brief task']")?.focus();
                }}
              >
                Brief…
              </button>
            </Show>
          </div>
        )}
      </For>
    </div>
  );
}

function Messages() {
  let box: HTMLDivElement | undefined;
  return (
    <div class="bus-messages" ref={box} data-testid="bus-messages">
      <For each={busState().messages} fallback={<p class="quiet">No message on the bus yet.</p>}>
        {(m) => (
          <div class={m.remote ? "bus-msg remote" : "bus-msg"}>
            <div class="bus-msg-head">
              <strong>{m.from || "?"}</strong>
              <span class="quiet">→ {m.to ?? "everyone"}</span>
              <Show when={m.category}>
                <span class="badge">{text(m.category)}</span>
              </Show>
              <Show when={m.remote}>
                <span class="badge" title={m.remote_address ?? ""}>
                  from the team
                </span>
              </Show>
              <Show when={m.machine}>
                <span class="badge">{m.machine}</span>
              </Show>
              <span class="grow" />
              <span class="quiet small">{when(m.timestamp)}</span>
            </div>
            <div class="bus-msg-text">{text(m.message)}</div>
            <BusNotice message={m} />
          </div>
        )}
      </For>
    </div>
  );
}

function Post() {
  const [to, setTo] = createSignal("");
  const [category, setCategory] = createSignal<"question" | "progress">("question");
  const [message, setMessage] = createSignal("");
  const [error, setError] = createSignal("");
  const [said, setSaid] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [files, setFiles] = createSignal<AttachedFile[]>([]);
  const root = () => localRootsByView()[0];
  // The team's vault of the project in view: where a question or progress note for the people goes.
  const [card] = createResource(root, (r) => invoke("cloud_status", { cwd: r }).catch(() => null));
  const address = () => vaultAddress(card() ?? null);
  // A vault's address begins with "#", which no agent's id does.
  const toTeam = () => !!address() && to() === address();
  const send = async () => {
    const body = message().trim();
    if (!body) return;
    setBusy(true);
    setError("");
    setSaid("");
    const r = root();
    try {
      if (toTeam()) {
        const a = await invoke("bus_cloud_send_signed", { address: address()!, message: body, category: category(), projectRoot: r ?? "" });
        const out = teamPostOutcome(a);
        if (!out.ok) setError(out.text);
        else {
          setSaid(out.text);
          setMessage("");
        }
        return;
      }
      const target = postTarget(to(), busState().agents, r);
      // A refusal rejects; what comes back is the posted messages' ids.
      // This computer's paths mean nothing on a host: files go to agents here only.
      await invoke("bus_post", { ...target, message: target.host ? body : withFiles(body, files()) });
      setMessage("");
      setFiles([]);
      void readBus();
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="bus-post">
      <div class="row">
        <select value={to()} onChange={(e) => setTo(e.currentTarget.value)} aria-label="To">
          <option value="">Every agent</option>
          <For each={busState().agents.filter((a) => a.agent_id)}>{(a) => <option value={targetValue(a)}>{a.machine ? `${a.agent_id} on ${a.machine}` : a.agent_id}</option>}</For>
          <Show when={address()}>
            <option value={address()!}>Your team ({address()})</option>
          </Show>
        </select>
        <Show when={toTeam()}>
          <select value={category()} onChange={(e) => setCategory(e.currentTarget.value as "question" | "progress")} aria-label="Kind of message">
            <option value="question">Question</option>
            <option value="progress">Progress note</option>
          </select>
        </Show>
        <input
          class="grow"
          value={message()}
          onInput={(e) => setMessage(e.currentTarget.value)}
          onKeyDown={(e) => e.key === "Enter" && void send()}
          placeholder={toTeam() ? (category() === "question" ? "A question for your team (signed, up to 4000 characters)" : "A progress note for your team (signed, up to 300 characters)") : "Message to the agents"}
          aria-label="Message to the agents"
        />
        <button class="primary" onClick={() => void send()} disabled={busy() || !message().trim()}>
          Post
        </button>
      </div>
      {/* Paths on this computer mean nothing to people elsewhere: files go to agents only. */}
      <Show when={!toTeam() && !postTarget(to(), busState().agents, undefined).host}>
        <Files files={files()} setFiles={setFiles} label="Files for the agents" />
      </Show>
      <Show when={said()}>
        <p class="ok-text small" role="status" data-testid="team-post-said">
          {said()}
        </p>
      </Show>
      <Show when={error()}>
        <p class="error" role="alert" data-testid="post-error">
          {error()}
        </p>
      </Show>
    </div>
  );
}

function Channel() {
  const [calls, { refetch }] = createResource(() => invoke("corvex_channel").catch(() => null));
  const live = () => busState().channel;
  return (
    <div class="card channel" data-testid="channel-card">
      <div class="card-head">
        <strong>Live channel</strong>
        <span class={live()?.live ? "badge ok" : "badge"}>{live()?.live ? "live" : "not live"}</span>
        <span class="grow" />
        <button class="icon" aria-label="Refresh channel" onClick={() => void refetch()}>
          ↻
        </button>
      </div>
      <Show when={live()?.live}>
        <p class="small quiet">
          {live()!.projects?.length ?? 0} project stream(s){live()!.version ? ` · Corvex ${live()!.version}` : ""} · {live()!.types.join(", ")}
        </p>
      </Show>
      <Show when={calls()}>
        {(c) => {
          const stats = (c().calls ?? {}) as { seconds?: number; calls?: number; kinds?: { key: string; calls: number; failed: number; avg_ms?: number }[] };
          return (
            <Show when={typeof stats.calls === "number"}>
              <p class="small quiet">
                {stats.calls} call(s) to Corvex in {stats.seconds ?? 0} s
              </p>
              <table class="calls small">
                <tbody>
                  <For each={(stats.kinds ?? []).slice(0, 6)}>
                    {(k) => (
                      <tr>
                        <td class="ellipsis">{k.key}</td>
                        <td class="num">{k.calls}</td>
                        <td class={k.failed ? "num error" : "num quiet"}>{k.failed ? `${k.failed} failed` : ""}</td>
                      </tr>
                    )}
                  </For>
                </tbody>
              </table>
            </Show>
          );
        }}
      </Show>
      <For each={Object.entries(busState().tools)}>
        {([root, t]) => (
          <p class="small">
            {root}: {t.count} tool call(s), {t.tokens_saved} of {t.tokens_original} tokens saved
          </p>
        )}
      </For>
    </div>
  );
}

function Activity() {
  return (
    <div class="card">
      <div class="card-head">
        <strong>Activity</strong>
      </div>
      <ul class="plain activity" data-testid="bus-activity">
        <For each={busState().activity.slice(-30).reverse()} fallback={<li class="quiet">Nothing yet.</li>}>
          {(a) => (
            <li>
              <span class="badge">{a.type}</span> {a.text}
            </li>
          )}
        </For>
      </ul>
    </div>
  );
}

function list(doc: Record<string, unknown> | undefined, ...keys: string[]): Record<string, unknown>[] {
  if (!doc) return [];
  for (const k of keys) {
    const v = doc[k];
    if (Array.isArray(v)) return v.filter((x) => x && typeof x === "object") as Record<string, unknown>[];
  }
  return [];
}

function Directs() {
  const [dms] = createResource(() => invoke("direct_messages").catch((): DirectMessage[] => []));
  const rows = () => dms() ?? [];
  return (
    <div class="card">
      <div class="card-head">
        <strong>Messages between sessions</strong>
      </div>
      <ul class="plain">
        <For each={rows().slice(-20)} fallback={<li class="quiet">None in the last day and a half.</li>}>
          {(d) => (
            <li>
              <strong>{d.from_name}</strong> → {sessionById(d.to_session)?.title ?? d.to_session} <span class="quiet small">{when(d.timestamp)}</span>
              <div>{d.message}</div>
            </li>
          )}
        </For>
      </ul>
    </div>
  );
}

export function People() {
  // Members come from the companion's service: read again once it is live.
  const [members] = createResource(
    () => busState().channel?.live ?? false,
    () => invoke("members_list").catch((e: unknown): MembersAnswer => ({ ok: false, available: false, error: sentenceOf(e), members: [] })),
  );
  const [presence] = createResource(() => invoke("remote_presence", hostsInUse().length ? { hosts: hostsInUse() } : {}).catch((e: unknown) => ({ ok: false, reason: sentenceOf(e), workers: [] })));
  const m = (): Partial<MembersAnswer> => members() ?? {};
  const p = () => (presence() ?? {}) as { ok?: boolean; reason?: string | null; workers?: Record<string, unknown>[] };
  return (
    <section class="team-section" aria-label="People">
      <h2>Who is here</h2>
      <div class="cards-grid">
        <div class="card">
          <div class="card-head">
            <strong>Working now</strong>
          </div>
          <Show when={p().reason}>
            <p class="quiet small">{p().reason}</p>
          </Show>
          <ul class="plain">
            <For each={p().workers ?? []} fallback={<li class="quiet">No one else is working.</li>}>
              {(w) => (
                <li>
                  <span class={w.state === "active" || w.state === "working" ? "dot working" : "dot"} /> <strong>{text(w.display_name ?? w.name ?? w.worker_id)}</strong>
                  <span class="badge">{text(w.kind)}</span>
                  <Show when={w.machine}>
                    <span class="quiet"> on {text(w.machine)}</span>
                  </Show>
                  <Show when={w.working_on}>
                    <div class="quiet small">{text(w.working_on)}</div>
                  </Show>
                </li>
              )}
            </For>
          </ul>
        </div>
        <div class="card">
          <div class="card-head">
            <strong>Members</strong>
          </div>
          <Show when={m().ok === false || m().error || m().available === false}>
            <p class="quiet small">{m().error ?? (m().available === false ? "Your Corvex lists no team members here." : m().code ? `Not available (${m().code}).` : "Not available.")}</p>
          </Show>
          <ul class="plain">
            <For each={m().members ?? []}>
              {(x) => (
                <li>
                  <strong>{text(x.name)}</strong>
                  {x.you ? " (you)" : ""} <span class="quiet">{text(x.role)}</span>
                  <Show when={typeof x.instances_connected === "number"}>
                    <span class="quiet small"> · {String(x.instances_connected)} computer(s)</span>
                  </Show>
                </li>
              )}
            </For>
          </ul>
        </div>
      </div>
    </section>
  );
}

function Claim(props: { root: string; claimed: () => void }) {
  const [kind, setKind] = createSignal("path");
  const [resource, setResource] = createSignal("");
  const [minutes, setMinutes] = createSignal(30);
  const [said, setSaid] = createSignal<{ tone: "ok-text" | "error"; text: string } | null>(null);
  const [busy, setBusy] = createSignal(false);
  const claim = async () => {
    setBusy(true);
    setSaid(null);
    try {
      const a = (await invoke("bus_lease_claim", { projectRoot: props.root, kind: kind(), resource: resource(), minutes: minutes() })) as { granted?: boolean; lease?: Record<string, unknown> | null; held_by?: string | null };
      if (a.granted) {
        const until = a.lease && typeof a.lease.expires_at === "string" ? ` until ${when(a.lease.expires_at)}` : "";
        setSaid({ tone: "ok-text", text: `Yours${until}: agents leave ${resource().trim()} to you.` });
        setResource("");
      } else setSaid({ tone: "error", text: a.held_by ? `Not granted: ${a.held_by} holds it.` : "Not granted: someone else holds it." });
      props.claimed();
    } catch (e) {
      setSaid({ tone: "error", text: sentenceOf(e) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="lease-claim" data-testid="lease-claim">
      <input value={resource()} onInput={(e) => setResource(e.currentTarget.value)} onKeyDown={(e) => e.key === "Enter" && resource().trim() && void claim()} placeholder={kind() === "path" ? "Claim a file, e.g. src/login.ts" : kind() === "symbol" ? "Claim a symbol, e.g. LoginForm.submit" : "Claim a Work Graph node by its id"} aria-label="Claim resource" />
      <div class="row">
        <select value={kind()} onChange={(e) => setKind(e.currentTarget.value)} aria-label="What to claim">
          <option value="path">File or folder</option>
          <option value="symbol">Symbol</option>
          <option value="work_graph_node">Work Graph node</option>
        </select>
        <select value={String(minutes())} onChange={(e) => setMinutes(Number(e.currentTarget.value))} aria-label="Claim minutes">
          <For each={[10, 30, 60]}>{(m) => <option value={String(m)}>for {m} min</option>}</For>
        </select>
        <span class="grow" />
        <button onClick={() => void claim()} disabled={busy() || !resource().trim()}>
          Claim
        </button>
      </div>
      <Show when={said()}>{(x) => <p class={`small ${x().tone}`} role="status">{x().text}</p>}</Show>
    </div>
  );
}

function Coordination() {
  const local = () => [...new Set(localRootsByView())];
  const [picked, setPicked] = createSignal<string | null>(null);
  const root = () => picked() ?? local()[0];
  // The service answers leases where an old command line cannot: read again once it is live.
  const [leases, { refetch }] = createResource(
    () => (root() ? { r: root()!, live: busState().channel?.live ?? false } : null),
    ({ r }) => invoke("bus_leases", { projectRoot: r }).catch((e: unknown): FailedDocument => ({ ok: false, error: sentenceOf(e) })),
  );
  const [diaries] = createResource(() => invoke("bus_diaries").catch(() => null));
  const l = () => leases() ?? { ok: true as const, leases: [] as Lease[] };
  const leaseRows = (): Lease[] => {
    const a = l();
    return a.ok ? a.leases : [];
  };
  const leaseError = (): string => {
    const a = l();
    return a.ok ? "" : a.error;
  };
  const release = async (x: Lease) => {
    try {
      const released = await invoke("bus_lease_release", { owner: x.owner, lease: x.lease_ref });
      if (!released) toast.error(`${x.owner} kept the lease: Corvex did not release it.`);
      void refetch();
    } catch (e) {
      toast.error(e);
    }
  };
  const diaryRows = (): Diary[] => {
    const d = diaries();
    return d?.ok ? d.diaries : [];
  };
  return (
    <div class="coord-grid">
      <div class="card" data-testid="leases">
        <div class="card-head">
          <strong>Leases</strong>
          <span class="grow" />
          <Show when={local().length > 1}>
            <select value={root()} onChange={(e) => setPicked(e.currentTarget.value)} aria-label="Project of the leases">
              <For each={local()}>{(r) => <option value={r}>{r.split("/").filter(Boolean).pop() ?? r}</option>}</For>
            </select>
          </Show>
        </div>
        <Show when={root()} fallback={<p class="quiet">No project open on this computer.</p>}>
          <Show when={l().ok} fallback={<p class="quiet small">{leaseError()}</p>}>
            <ul class="plain">
              <For each={leaseRows()} fallback={<li class="quiet">No file or task is leased.</li>}>
                {(x) => (
                  <li class="lease-row">
                    <div class="row">
                      <span class="badge">{text(x.resource_kind)}</span>
                      <span class="grow ellipsis" title={text(x.path ?? x.resource_ref)}>
                        {text(x.path ?? x.resource_ref)}
                      </span>
                      <button class="ghost" onClick={() => void release(x)}>
                        Release
                      </button>
                    </div>
                    <div class="quiet small">
                      {text(x.owner)}
                      {x.expires_at ? ` · until ${when(x.expires_at)}` : ""}
                    </div>
                  </li>
                )}
              </For>
            </ul>
          </Show>
          {/* Outside the list's own state: a list read that fails once must not
              take the claim's answer and the person's text with it. */}
          <Claim root={root()!} claimed={() => void refetch()} />
        </Show>
      </div>
      <div class="card" data-testid="diaries">
        <div class="card-head">
          <strong>Diaries</strong>
        </div>
        <ul class="plain">
          <For each={diaryRows().slice(0, 12)} fallback={<li class="quiet">No agent diary yet.</li>}>
            {(d) => (
              <li>
                <strong>{diaryLine(d).who}</strong> <span class="quiet small">{when(diaryLine(d).at)}</span>
                <For each={d.entries.slice(0, 3)}>
                  {(e) => (
                    <div class="small diary-entry">
                      <span class="badge">{e.type}</span> <span class="ellipsis">{e.content}</span>
                    </div>
                  )}
                </For>
              </li>
            )}
          </For>
        </ul>
      </div>
      <Brief />
    </div>
  );
}

// Handing a sub-agent its task through the companion: the person says what
// is to be done in which project (with optional files and a budget), and
// the companion's answer is shown as it came.
function Brief() {
  const local = () => [...new Set([...localRootsByView(), ...(briefTo() ? [briefTo()!] : [])])];
  const cwd = briefTo;
  const setCwd = setBriefTo;
  const [task, setTask] = createSignal("");
  const [budget, setBudget] = createSignal("");
  const [files, setFiles] = createSignal<AttachedFile[]>([]);
  const [answer, setAnswer] = createSignal<{ via: string; text: string; pack: unknown } | null>(null);
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const folder = () => cwd() ?? local()[0] ?? "";
  const send = async () => {
    setBusy(true);
    setError("");
    setAnswer(null);
    const n = Number(budget());
    try {
      const a = (await invoke("bus_agent_brief", { cwd: folder(), task: withFiles(task(), files()), ...(budget().trim() && Number.isInteger(n) && n > 0 ? { budget: n } : {}) })) as { via: string; text: string; pack: unknown };
      setAnswer(a);
      setTask("");
      setFiles([]);
    } catch (e) {
      setError(companionSentence(sentenceOf(e)));
    } finally {
      setBusy(false);
    }
  };
  const shown = () => {
    const a = answer();
    return a ? packView(a.pack, a.text) : { text: null, sections: [] };
  };
  return (
    <div class="card brief" data-testid="brief">
      <div class="card-head">
        <strong>Brief a sub-agent</strong>
        <span class="grow" />
        <Show when={local().length > 1}>
          <select value={folder()} onChange={(e) => setCwd(e.currentTarget.value)} aria-label="Project of the brief">
            <For each={local()}>{(r) => <option value={r}>{r.split("/").filter(Boolean).pop() ?? r}</option>}</For>
          </select>
        </Show>
      </div>
      <Show when={folder()} fallback={<p class="quiet">Open a project on this computer to brief its agents.</p>}>
        <textarea rows={3} value={task()} onInput={(e) => setTask(e.currentTarget.value)} placeholder="What the sub-agent is to do" aria-label="Brief task" maxLength={4000} />
        <Files files={files()} setFiles={setFiles} label="Files for the sub-agent" />
        <div class="row">
          <input value={budget()} onInput={(e) => setBudget(e.currentTarget.value)} inputMode="numeric" placeholder="token budget (200–20000)" aria-label="Brief budget" />
          <span class="grow" />
          <button class="primary" onClick={() => void send()} disabled={busy() || !task().trim()}>
            {busy() ? "Briefing…" : "Brief"}
          </button>
        </div>
        <Show when={error()}>
          <p class="error" role="alert" data-testid="brief-error">
            {error()}
          </p>
        </Show>
        <Show when={answer()}>
          {(a) => (
            <div data-testid="brief-answer">
              <p class="quiet small">Corvex answered{a().via === "cli" ? " (through its command line)" : ""}:</p>
              <Show when={shown().text}>
                <pre class="brief-answer">{shown().text}</pre>
              </Show>
              <For each={shown().sections}>
                {(sec) => (
                  <section class="brief-section">
                    <h4>{sec.title}</h4>
                    <ul class="plain small">
                      <For each={sec.lines}>{(l) => <li>{l}</li>}</For>
                    </ul>
                  </section>
                )}
              </For>
            </div>
          )}
        </Show>
      </Show>
    </div>
  );
}

export function BusView() {
  onMount(() => void readBus());
  return (
    <div class="team-page" data-testid="bus-view">
      <header class="review-head">
        <strong>Agents' bus</strong>
        <span class="quiet">{busState().agents.length} agent(s) · {busState().messages.length} message(s)</span>
        <span class="grow" />
        <button class="ghost" onClick={() => void readBus()}>
          Refresh
        </button>
      </header>
      <Show when={busState().error}>
        <ErrorLine error={busState().error} place="bus" class="pad" testid="bus-error" />
      </Show>
      <For each={Object.entries(busState().hosts).filter(([, r]) => r.error || r.degraded)}>
        {([host, r]) => (
          <p class={r.error ? "error pad" : "quiet small pad"} role={r.error ? "alert" : undefined} data-testid="bus-host-read">
            {host}: {r.error ?? r.degraded}
          </p>
        )}
      </For>
      <CompanionNote sentence="Posting, the team chat and the agents' briefs need Corvex, which is not installed on this computer; the agents that joined the bus are still listed." />
      <div class="bus-grid">
        <div class="bus-left">
          <Agents />
          <Channel />
          <Activity />
        </div>
        <div class="bus-right">
          <Messages />
          <Post />
        </div>
      </div>
      <TeamChat />
      <Directs />
      <Coordination />
    </div>
  );
}
