// The team's chat: only the parts the companion's service offers here
// (channels, messages, mentions, replies, direct messages, signed posts).
// What the person saw of a channel is marked read with the service.
import { For, Show, createEffect, createResource, createSignal, on, onCleanup, untrack } from "solid-js";
import { sentenceOf } from "../../bridge";
import { toast } from "../../state/toasts";
import { chatChannels, openedChannel } from "../bus";
import { busState } from "../stores";
import { chatMessages, chatOffer, chatRefusal, mentionsIn, postBody, readMark, type ChatMessage } from "./chat";
import { ErrorLine } from "../../ui/ErrorLine";
import { markRead, openDirect, postSigned, readChat, readChatOffer, readMembers, type Member } from "./talk";

function when(v: string): string {
  const t = Date.parse(v);
  return Number.isFinite(t) ? new Date(t).toLocaleTimeString() : v;
}

// A direct message to people of the team: the conversation is opened with
// its members (signed), then the first message goes into it (signed too).
function NewDirectMessage(props: { members: Member[]; opened: (channel: string | null) => void }) {
  const [chosen, setChosen] = createSignal<string[]>([]);
  const [text, setText] = createSignal("");
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const toggle = (id: string, on: boolean) => setChosen((c) => (on ? [...c.filter((x) => x !== id), id] : c.filter((x) => x !== id)));
  const send = async () => {
    if (!chosen().length) return;
    setBusy(true);
    setError("");
    try {
      const a = await openDirect(chosen());
      const why = chatRefusal(a);
      if (why) {
        setError(why);
        return;
      }
      const channel = a.ok ? openedChannel(a.doc) : null;
      const body = text().trim();
      if (channel && body) {
        const p = await postSigned({ channel, body });
        const notSent = chatRefusal(p);
        if (notSent) {
          setError(`The conversation is open, but the message was not sent: ${notSent}`);
          props.opened(channel);
          return;
        }
      } else if (body) toast.info("The conversation is open: write your message in it.");
      props.opened(channel);
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="dm-new" data-testid="dm-form">
      <strong class="small">Message people of the team directly</strong>
      <Show when={props.members.length} fallback={<p class="quiet small">No other member is listed for your team.</p>}>
        <div class="dm-members">
          <For each={props.members}>
            {(m) => (
              <label class="check">
                <input type="checkbox" checked={chosen().includes(m.id)} onChange={(e) => toggle(m.id, e.currentTarget.checked)} /> {m.name}
              </label>
            )}
          </For>
        </div>
      </Show>
      <div class="row">
        <input class="grow" value={text()} onInput={(e) => setText(e.currentTarget.value)} onKeyDown={(e) => e.key === "Enter" && void send()} placeholder="First message (signed with this computer's key)" aria-label="Direct message" />
        <button class="primary" onClick={() => void send()} disabled={busy() || !chosen().length}>
          Send
        </button>
      </div>
      <Show when={error()}>
        <ErrorLine sentence={error()} testid="dm-error" />
      </Show>
    </div>
  );
}

// A signed post into a channel, or a reply to one of its messages. People
// named as "@Name" go with it as its mentions.
function Composer(props: { channel: string; parent: string | null; members: Member[]; label: string; posted: () => void }) {
  const [draft, setDraft] = createSignal("");
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const named = () => mentionsIn(draft(), props.members);
  const send = async () => {
    const body = draft().trim();
    if (!body || busy()) return;
    setBusy(true);
    setError("");
    try {
      const a = await postSigned(postBody(props.channel, body, named(), props.parent));
      const why = chatRefusal(a);
      if (why) setError(why);
      else {
        setDraft("");
        props.posted();
      }
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="team-chat-compose" data-testid={props.parent ? "reply-compose" : "chat-compose"}>
      <div class="row">
        <input
          class="grow"
          value={draft()}
          onInput={(e) => setDraft(e.currentTarget.value)}
          onKeyDown={(e) => e.key === "Enter" && void send()}
          placeholder={props.parent ? "Reply (signed with this computer's key; @Name mentions a person)" : "Message the channel (signed with this computer's key; @Name mentions a person)"}
          aria-label={props.label}
        />
        <button class="primary" onClick={() => void send()} disabled={busy() || !draft().trim()}>
          {props.parent ? "Reply" : "Send"}
        </button>
      </div>
      <Show when={named().length}>
        <p class="quiet small" data-testid="chat-mentioning">
          Mentions {named().map((id) => props.members.find((m) => m.id === id)?.name ?? id).join(", ")}
        </p>
      </Show>
      <Show when={error()}>
        <ErrorLine sentence={error()} testid={props.parent ? "reply-error" : "chat-error"} />
      </Show>
    </div>
  );
}

function MessageRow(props: { m: ChatMessage; names: ReadonlyMap<string, string>; onReplies?: () => void; open?: boolean }) {
  return (
    <div class="team-chat-msg">
      <strong>{props.m.author}</strong>
      <span class="quiet small"> {when(props.m.at)}</span>
      <div>{props.m.body}</div>
      <Show when={props.m.mentions.length}>
        <span class="quiet small">Mentions {props.m.mentions.map((id) => props.names.get(id) ?? id).join(", ")}</span>
      </Show>
      <Show when={props.onReplies && props.m.id}>
        <button class="link small" onClick={() => props.onReplies!()} data-testid="chat-replies-open">
          {props.open ? "Hide replies" : props.m.replies ? `${props.m.replies} repl${props.m.replies === 1 ? "y" : "ies"}` : "Reply"}
        </button>
      </Show>
    </div>
  );
}

// The replies to one message, read from the service, with a reply field.
function Thread(props: { parent: ChatMessage; channel: string; canPost: boolean; members: Member[]; names: ReadonlyMap<string, string> }) {
  const [replies, { refetch }] = createResource(() => props.parent.id, (id) => readChat("chat.replies", id, { parent_id: id }));
  return (
    <div class="team-chat-thread" data-testid="chat-thread">
      <Show when={replies()}>
        {(a) => (
          <Show when={a().ok} fallback={<p class="error">{chatRefusal(a())}</p>}>
            <For each={chatMessages((a() as { doc: unknown }).doc, props.names)} fallback={<p class="quiet small">No reply yet.</p>}>
              {(m) => <MessageRow m={m} names={props.names} />}
            </For>
          </Show>
        )}
      </Show>
      <Show when={props.canPost}>
        <Composer channel={props.channel} parent={props.parent.id} members={props.members} label="Reply" posted={() => void refetch()} />
      </Show>
    </div>
  );
}

// How often, and from how far apart, a "not running" is asked again while
// the service's channel is live: 0.5 s, then 1, 2, 4 and 8 s.
const LOOK_AGAIN_TIMES = 5;
const LOOK_AGAIN_FIRST_MS = 500;

export function TeamChat() {
  const live = () => busState().channel?.live ?? false;
  // Asked again once the companion's service is live: it may offer more then.
  // The offer does not wait for a look-up of the service that another part
  // of the app has under way, so a "not running" while the channel is live
  // is asked again a few times, further apart each time.
  const [lookAgain, setLookAgain] = createSignal(0);
  const [offered, { refetch: refetchOffer }] = createResource(
    () => `${live()}:${lookAgain()}`,
    readChatOffer,
  );
  createEffect(on(live, () => setLookAgain(0), { defer: true }));
  createEffect(
    on(offered, (o) => {
      const n = untrack(lookAgain);
      if (!o || o.ok || !untrack(live) || n >= LOOK_AGAIN_TIMES) return;
      const timer = setTimeout(() => setLookAgain(n + 1), LOOK_AGAIN_FIRST_MS * 2 ** n);
      onCleanup(() => clearTimeout(timer));
    }),
  );
  const offer = () => chatOffer(offered());
  const [channel, setChannel] = createSignal<string | null>(null);
  const [channels, { refetch: refetchChannels }] = createResource(
    () => (offer().channels ? String(live()) : false),
    () => readChat("chat.channels"),
  );
  // Members come from the companion's service: read again once it is live.
  const [members] = createResource(live, readMembers);
  const names = () => new Map((members() ?? []).map((m) => [m.id, m.you ? `${m.name} (you)` : m.name]));
  const channelList = () => {
    const a = channels();
    return a?.ok ? chatChannels(a.doc, names()) : [];
  };
  const current = () => channel() ?? channelList().find((c) => !c.direct)?.id ?? channelList()[0]?.id ?? null;
  const [dmOpen, setDmOpen] = createSignal(false);
  const [messages, { refetch }] = createResource(
    () => (offer().messages ? current() : null),
    (id) => readChat("chat.messages", id, { channel_id: id }),
  );
  const shown = () => {
    const a = messages();
    return a?.ok ? chatMessages(a.doc, names()) : [];
  };
  const [mentions, { refetch: refetchMentions }] = createResource(
    () => (offer().mentions ? String(live()) : false),
    () => readChat("chat.mentions"),
  );
  const [thread, setThread] = createSignal<string | null>(null);

  // Read marks: what the person saw of the channel, each message once.
  const marked = new Set<string>();
  const [readError, setReadError] = createSignal("");
  createEffect(() => {
    const id = current();
    const seen = shown();
    if (!id || !offer().read || !messages()?.ok) return;
    const mark = readMark(id, seen, marked);
    if (!mark) return;
    for (const m of mark.message_ids) marked.add(m);
    void markRead(mark).then((a) => {
        // A mark that was not confirmed may have been taken: it is not sent
        // again on its own, only when the person refreshes.
        const why = chatRefusal(a);
        setReadError(why && a.ok === false && a.code !== "not_offered" ? why : "");
      });
  });

  const refresh = () => {
    marked.clear();
    void refetchOffer();
    void refetchChannels();
    void refetch();
    void refetchMentions();
  };
  const others = () => (members() ?? []).filter((m) => !m.you);
  return (
    <section class="team-chat" aria-label="Team chat" data-testid="team-chat">
      <header class="row">
        <h2>Team chat</h2>
        <span class="grow" />
        <button class="ghost" onClick={refresh}>
          Refresh
        </button>
      </header>
      <Show when={offered() !== undefined && offer().none}>
        <p class="quiet" data-testid="chat-none">
          {offered()?.ok ? "The Corvex on this computer offers no team chat." : "The Corvex on this computer has no team chat: its service is not running here."}
        </p>
      </Show>
      <Show when={!offer().none}>
        <Show when={channels() && chatRefusal(channels()!)}>
          <p class="quiet">{chatRefusal(channels()!)}</p>
        </Show>
        <div class="team-chat-body">
          <nav class="team-chat-channels" aria-label="Channels">
            <Show when={offer().channels}>
              <For each={channelList().filter((c) => !c.direct)}>
                {(c) => (
                  <button class={current() === c.id ? "nav-item active" : "nav-item"} onClick={() => setChannel(c.id)}>
                    # {c.name}
                  </button>
                )}
              </For>
            </Show>
            <Show when={offer().dm}>
              <div class="nav-label">Direct messages</div>
              <For each={channelList().filter((c) => c.direct)}>
                {(c) => (
                  <button class={current() === c.id ? "nav-item active" : "nav-item"} onClick={() => setChannel(c.id)} data-testid="dm-channel">
                    @ {c.name}
                  </button>
                )}
              </For>
              <Show when={offer().post}>
                <button class="ghost small" onClick={() => setDmOpen(!dmOpen())} data-testid="dm-new">
                  {dmOpen() ? "Close" : "New message…"}
                </button>
              </Show>
            </Show>
            <Show when={offer().mentions}>
              <div class="nav-label">Mentions of you</div>
              <div data-testid="chat-mentions">
                <Show when={mentions()}>
                  {(a) => (
                    <Show when={a().ok} fallback={<p class="quiet small">{chatRefusal(a())}</p>}>
                      <For each={chatMessages((a() as { doc: unknown }).doc, names())} fallback={<p class="quiet small">No one mentioned you.</p>}>
                        {(m) => (
                          <button class="nav-item mention" onClick={() => m.channel && setChannel(m.channel)} disabled={!m.channel} title={m.body}>
                            {m.author}: {m.body}
                          </button>
                        )}
                      </For>
                    </Show>
                  )}
                </Show>
              </div>
            </Show>
          </nav>
          <div class="team-chat-main">
            <Show when={dmOpen()}>
              <NewDirectMessage
                members={others()}
                opened={(id) => {
                  setDmOpen(false);
                  void refetchChannels();
                  if (id) setChannel(id);
                }}
              />
            </Show>
            <Show when={offer().messages} fallback={<p class="quiet">Your Corvex does not offer the messages of a channel here.</p>}>
              <div class="team-chat-messages" data-testid="chat-messages">
                <Show when={messages()}>
                  {(a) => (
                    <Show when={a().ok} fallback={<p class="error">{chatRefusal(a())}</p>}>
                      <For each={shown()} fallback={<p class="quiet">No message in this channel.</p>}>
                        {(m) => (
                          <>
                            <MessageRow m={m} names={names()} open={thread() === m.id} onReplies={offer().replies ? () => setThread(thread() === m.id ? null : m.id) : undefined} />
                            <Show when={offer().replies && thread() === m.id && current()}>
                              <Thread parent={m} channel={current()!} canPost={offer().post} members={others()} names={names()} />
                            </Show>
                          </>
                        )}
                      </For>
                    </Show>
                  )}
                </Show>
              </div>
            </Show>
            <Show when={readError()}>
              <p class="error small" data-testid="chat-read-error">
                Not marked read: {readError()}
              </p>
            </Show>
            <Show when={offer().post && current()} fallback={<p class="quiet small">Your Corvex does not sign team messages here, so posting is not offered.</p>}>
              <Composer channel={current()!} parent={null} members={others()} label="Team message" posted={() => void refetch()} />
            </Show>
          </div>
        </div>
      </Show>
    </section>
  );
}
