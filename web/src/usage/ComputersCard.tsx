// Usage › Cloud computers: the team's computers with what each costs, and
// Create, Start and Stop where the service offers them. A write that costs
// money comes back asking for the person's yes with its terms; the same
// request goes again with the yes only after they confirm. A write sent
// without an answer is never repeated: the list is read again instead.
import { For, Show, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { sentenceNow } from "../ui/ErrorLine";
import type { CloudComputer } from "../bridge/commands/companion";
import { notShown } from "./chart";
import { computerDetails, verbsOf, type Outcome, type WriteRequest } from "./computers";
import { readComputers, writeComputer } from "./reads";
import { DocCard } from "./DocumentCards";

// Where an action was: a computer's id, or "create" for the form.
type Place = string;

function OutcomeNote(props: { outcome: Outcome; busy: boolean; confirm: () => void; cancel: () => void }) {
  return (
    <div class={`computer-outcome ${props.outcome.kind}`} data-outcome={props.outcome.kind} role={props.outcome.kind === "done" ? "status" : "alert"}>
      <p class={props.outcome.kind === "refused" || props.outcome.kind === "unknown" ? "error" : "small"}>{props.outcome.sentence}</p>
      <Show when={"terms" in props.outcome && props.outcome.terms.length ? props.outcome.terms : null}>
        {(terms) => (
          <dl class="usage-figures computer-terms">
            <For each={terms()}>
              {(f) => (
                <div>
                  <dt>{f.label}</dt>
                  <dd>{f.value}</dd>
                </div>
              )}
            </For>
          </dl>
        )}
      </Show>
      <Show when={props.outcome.kind === "confirm"}>
        <div class="row">
          <button class="primary" disabled={props.busy} onClick={() => props.confirm()}>
            Confirm
          </button>
          <button disabled={props.busy} onClick={() => props.cancel()}>
            Cancel
          </button>
        </div>
      </Show>
    </div>
  );
}

export function ComputersCard() {
  const [doc, { refetch }] = createResource(readComputers);
  const rows = () => doc()?.computers ?? [];
  const verbs = () => verbsOf(doc());
  const [busy, setBusy] = createSignal<Place | null>(null);
  const [outcomes, setOutcomes] = createSignal<Record<Place, { request: WriteRequest; outcome: Outcome }>>({});
  const [name, setName] = createSignal("");
  const [role, setRole] = createSignal("general");

  const settle = (place: Place, request: WriteRequest, outcome: Outcome | null) =>
    setOutcomes((o) => {
      const next = { ...o };
      if (outcome) next[place] = { request, outcome };
      else delete next[place];
      return next;
    });

  const send = async (place: Place, request: WriteRequest, yes: boolean) => {
    if (busy()) return;
    setBusy(place);
    try {
      const outcome = await writeComputer(request, yes);
      settle(place, request, outcome);
      if (outcome.kind === "done" && request.action === "create") setName("");
      // Done, or perhaps done: the list says where the computer stands.
      if (outcome.kind === "done" || outcome.kind === "unknown") void refetch();
    } catch (e) {
      settle(place, request, { kind: "refused", sentence: sentenceOf(e) });
    } finally {
      setBusy(null);
    }
  };

  const Note = (props: { place: Place }) => (
    <Show when={outcomes()[props.place]}>
      {(o) => <OutcomeNote outcome={o().outcome} busy={busy() !== null} confirm={() => void send(props.place, o().request, true)} cancel={() => settle(props.place, o().request, null)} />}
    </Show>
  );

  const act = (c: CloudComputer, action: "start" | "stop") => void send(c.id, { action, id: c.id, name: c.name }, false);

  return (
    <DocCard title="Cloud computers" testid="usage-computers" refresh={() => void refetch()}>
      <Show when={doc()} fallback={<p class="quiet small">Reading…</p>}>
        {(d) => (
          <>
            <Show when={d().ok === false || d().offered === false}>
              <p class="quiet small">{sentenceNow(d().ok === false ? notShown(d()) : "Your Corvex does not list cloud computers yet. It comes with a Corvex update.")}</p>
            </Show>
            <Show when={d().ok && d().offered !== false && d().available === false}>
              <p class="quiet small">Your team has no cloud computers on its plan.</p>
            </Show>
            <ul class="plain computers">
              <For each={rows()} fallback={<li class="quiet small">No cloud computer.</li>}>
                {(c) => (
                  <li data-computer={c.id}>
                    <div class="row">
                      <strong>{c.name || c.id}</strong> <span class="badge">{c.state.replace(/_/g, " ")}</span>
                      <span class="grow quiet small">{computerDetails(c).join(" · ")}</span>
                      <Show when={verbs().start}>
                        <button class="small" disabled={busy() !== null || c.state === "running"} onClick={() => act(c, "start")}>
                          {busy() === c.id ? "…" : "Start"}
                        </button>
                      </Show>
                      <Show when={verbs().stop}>
                        <button class="small" disabled={busy() !== null || c.state === "stopped"} onClick={() => act(c, "stop")}>
                          Stop
                        </button>
                      </Show>
                    </div>
                    <Note place={c.id} />
                  </li>
                )}
              </For>
            </ul>
            <Show when={verbs().create}>
              <form
                class="row computer-create"
                onSubmit={(e) => {
                  e.preventDefault();
                  void send("create", { action: "create", name: name(), role: role() }, false);
                }}
              >
                <input class="grow" value={name()} onInput={(e) => setName(e.currentTarget.value)} placeholder={role() === "weave_host" ? "weave-host" : "Name: lowercase letters, digits, hyphens"} aria-label="New computer's name" />
                <select value={role()} onChange={(e) => setRole(e.currentTarget.value)} aria-label="New computer's role">
                  <option value="general">General</option>
                  <option value="weave_host">Landing host</option>
                </select>
                <button type="submit" disabled={busy() !== null}>
                  {busy() === "create" ? "Creating…" : "Create"}
                </button>
              </form>
              <Note place="create" />
            </Show>
          </>
        )}
      </Show>
    </DocCard>
  );
}
