// The agents' bus and the team's messages: who is on the bus and what they
// say to each other (here and on hosts), posting to agents, the live
// channel; team chat with its channels (signed posts), direct messages
// between sessions, presence and members, leases and diaries.
import { For, Show, createResource, createSignal, onMount } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import type { DirectMessage } from "../bridge/commands/surface";
import type { ChatAnswer, Diary, FailedDocument, Lease, MembersAnswer } from "../bridge/commands/bus";
import { openTab } from "../state/workbench";
import { sessionById } from "../state/sessions";
import { toast } from "../state/toasts";
import { type AgentRow, type BusMessage, diaryLine } from "./bus";
import { hostsInUse, localRootsByView, projectsInUse } from "./places";
import { busDispatch, busState } from "./stores";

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

export async function readBus(): Promise<void> {
  try {
    busDispatch({ type: "snapshot", doc: await invoke("bus_snapshot") });
  } catch (e) {
    busDispatch({ type: "snapshot", doc: { ok: false, error: sentenceOf(e) } });
  }
  for (const host of hostsInUse()) {
    const roots = projectsInUse().filter((p) => p.host === host).map((p) => p.root);
    invoke("bus_host_snapshot", { host, roots }).then(
      (doc) => {
        if (doc.ok === false) return;
        const agents = (Array.isArray(doc.agents) ? doc.agents : []).map((a) => ({ ...(a as AgentRow), machine: host }));
        const messages = (Array.isArray(doc.messages) ? doc.messages : []).map((m) => ({ ...(m as BusMessage), machine: host }));
        const s = busState();
        busDispatch({ type: "snapshot", doc: { ok: true, agents: [...s.agents.filter((x) => x.machine !== host), ...agents], messages } });
      },
      () => {},
    );
  }
}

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
          </div>
        )}
      </For>
    </div>
  );
}

function Post() {
  const [to, setTo] = createSignal("");
  const [message, setMessage] = createSignal("");
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const send = async () => {
    const body = message().trim();
    if (!body) return;
    setBusy(true);
    setError("");
    const root = localRootsByView()[0];
    try {
      // A refusal rejects; what comes back is the posted messages' ids.
      await invoke("bus_post", { to: to() ? [to()] : [], message: body, ...(root ? { projectRoot: root } : {}) });
      setMessage("");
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
          <option value="">Everyone</option>
          <For each={busState().agents.filter((a) => a.agent_id && !a.machine)}>{(a) => <option value={a.agent_id}>{a.agent_id}</option>}</For>
        </select>
        <input
          class="grow"
          value={message()}
          onInput={(e) => setMessage(e.currentTarget.value)}
          onKeyDown={(e) => e.key === "Enter" && void send()}
          placeholder="Message to the agents"
          aria-label="Message to the agents"
        />
        <button class="primary" onClick={() => void send()} disabled={busy() || !message().trim()}>
          Post
        </button>
      </div>
      <Show when={error()}>
        <p class="error" role="alert">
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

interface Channel {
  id: string;
  name: string;
}

function list(doc: Record<string, unknown> | undefined, ...keys: string[]): Record<string, unknown>[] {
  if (!doc) return [];
  for (const k of keys) {
    const v = doc[k];
    if (Array.isArray(v)) return v.filter((x) => x && typeof x === "object") as Record<string, unknown>[];
  }
  return [];
}

function refusal(a: ChatAnswer): string | null {
  if (a.ok) return null;
  if (a.code === "not_offered") return "Your Corvex does not offer team chat here.";
  return a.error || `Refused (${a.code}).`;
}

export function TeamChat() {
  const [channel, setChannel] = createSignal<string | null>(null);
  // Read again once the companion's service is live.
  const [channels, { refetch: refetchChannels }] = createResource(() => busState().channel?.live ?? false, () => invoke("team_chat_get", { kind: "chat.channels" }).catch((e: unknown): ChatAnswer => ({ ok: false, code: "unknown", error: sentenceOf(e) })));
  const channelList = (): Channel[] => {
    const a = channels();
    if (!a?.ok) return [];
    return list(a.doc, "channels", "items").map((c) => ({ id: String(c.id ?? c.channel_id ?? ""), name: String(c.name ?? c.title ?? c.id ?? "") })).filter((c) => c.id);
  };
  const current = () => channel() ?? channelList()[0]?.id ?? null;
  const [messages, { refetch }] = createResource(
    () => current(),
    (id) => invoke("team_chat_get", { kind: "chat.messages", id, params: { channel_id: id } }).catch((e: unknown): ChatAnswer => ({ ok: false, code: "unknown", error: sentenceOf(e) })),
  );
  const [draft, setDraft] = createSignal("");
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const send = async () => {
    const body = draft().trim();
    const id = current();
    if (!body || !id) return;
    setBusy(true);
    setError("");
    try {
      const a = await invoke("team_chat_send_signed", { kind: "post", body: { channel: id, body } });
      const why = refusal(a);
      if (why) setError(why);
      else {
        setDraft("");
        void refetch();
      }
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="team-chat" aria-label="Team chat" data-testid="team-chat">
      <header class="row">
        <h2>Team chat</h2>
        <span class="grow" />
        <button class="ghost" onClick={() => { void refetchChannels(); void refetch(); }}>
          Refresh
        </button>
      </header>
      <Show when={channels() && refusal(channels()!)}>
        <p class="quiet">{refusal(channels()!)}</p>
      </Show>
      <div class="team-chat-body">
        <nav class="team-chat-channels" aria-label="Channels">
          <For each={channelList()}>
            {(c) => (
              <button class={current() === c.id ? "nav-item active" : "nav-item"} onClick={() => setChannel(c.id)}>
                # {c.name}
              </button>
            )}
          </For>
        </nav>
        <div class="team-chat-main">
          <div class="team-chat-messages" data-testid="chat-messages">
            <Show when={messages()}>
              {(m) => (
                <Show when={m().ok} fallback={<p class="error">{refusal(m())}</p>}>
                  <For each={list((m() as { doc: Record<string, unknown> }).doc, "messages", "items")} fallback={<p class="quiet">No message in this channel.</p>}>
                    {(msg) => (
                      <div class="team-chat-msg">
                        <strong>{text(msg.author_name ?? msg.author ?? msg.from ?? msg.sender ?? "")}</strong>
                        <span class="quiet small"> {when(msg.created_at ?? msg.timestamp ?? msg.at)}</span>
                        <div>{text(msg.body ?? msg.text ?? msg.message)}</div>
                      </div>
                    )}
                  </For>
                </Show>
              )}
            </Show>
          </div>
          <div class="row">
            <input
              class="grow"
              value={draft()}
              onInput={(e) => setDraft(e.currentTarget.value)}
              onKeyDown={(e) => e.key === "Enter" && void send()}
              placeholder={current() ? "Message the channel (signed with this computer's key)" : "No channel"}
              aria-label="Team message"
              disabled={!current()}
            />
            <button class="primary" onClick={() => void send()} disabled={busy() || !draft().trim() || !current()}>
              Send
            </button>
          </div>
          <Show when={error()}>
            <p class="error" role="alert" data-testid="chat-error">
              {error()}
            </p>
          </Show>
        </div>
      </div>
    </section>
  );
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
  const [members] = createResource(() => invoke("members_list").catch((e: unknown): MembersAnswer => ({ ok: false, available: false, error: sentenceOf(e), members: [] })));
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

function Coordination() {
  const root = () => localRootsByView()[0];
  const [leases, { refetch }] = createResource(root, (r) => invoke("bus_leases", { projectRoot: r }).catch((e: unknown): FailedDocument => ({ ok: false, error: sentenceOf(e) })));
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
      await invoke("bus_lease_release", { owner: x.owner, lease: x.lease_ref });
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
    <div class="cards-grid">
      <div class="card">
        <div class="card-head">
          <strong>Leases</strong>
        </div>
        <Show when={root()} fallback={<p class="quiet">No project open on this computer.</p>}>
          <Show when={l().ok} fallback={<p class="quiet small">{leaseError()}</p>}>
            <ul class="plain">
              <For each={leaseRows()} fallback={<li class="quiet">No file or task is leased.</li>}>
                {(x) => (
                  <li class="row">
                    <span class="badge">{text(x.resource_kind)}</span>
                    <span class="grow ellipsis">{text(x.path ?? x.resource_ref)}</span>
                    <span class="quiet small">{text(x.owner)}</span>
                    <button class="ghost" onClick={() => void release(x)}>
                      Release
                    </button>
                  </li>
                )}
              </For>
            </ul>
          </Show>
        </Show>
      </div>
      <div class="card">
        <div class="card-head">
          <strong>Diaries</strong>
        </div>
        <ul class="plain">
          <For each={diaryRows().slice(0, 12)} fallback={<li class="quiet">No agent diary yet.</li>}>
            {(d) => {
              const line = diaryLine(d);
              return (
                <li>
                  <strong>{line.who}</strong> <span class="quiet small">{when(line.at)}</span>
                  <div class="quiet small ellipsis">{line.summary}</div>
                </li>
              );
            }}
          </For>
        </ul>
      </div>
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
        <p class="pad error" role="alert">
          {busState().error}
        </p>
      </Show>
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
