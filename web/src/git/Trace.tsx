// The change trace of the checked-out branch or commit: the notes the
// companion keeps beside commits. Whether there is one is asked as the view
// shows the commit (that check also brings in the remote's notes, so a trace
// recorded on another computer shows too); the notes are read when the
// person opens them.
import { For, Match, Show, Switch, createResource, createSignal } from "solid-js";
import { disclosure } from "../ui/disclosure";
import { sentenceOf } from "../bridge";
import { hasTrace, readTrace } from "./commands";
import { type TraceValue, traceView } from "./model";
import { ErrorLine } from "../ui/ErrorLine";

interface Props {
  cwd: string;
  branch: string | null;
  head: string | null;
}

const where = (p: Props) => ({
  cwd: p.cwd,
  ...(p.branch ? { branch: p.branch } : {}),
  ...(p.head ? { head: p.head } : {}),
});

export function Trace(props: Props) {
  const [open, setOpen] = createSignal(false);
  // A check that cannot be made marks nothing: the trace can still be opened.
  const [present, { refetch: checkAgain }] = createResource(
    () => (props.head || props.branch ? { cwd: props.cwd, branch: props.branch, head: props.head } : null),
    (a) => hasTrace(where(a)),
  );
  // Read again after each presence check (a "Look again" too).
  const [trace] = createResource(
    // Read after the presence check, which may have brought the remote's notes in.
    () => (open() && !present.loading ? { cwd: props.cwd, branch: props.branch, head: props.head } : null),
    (a) => readTrace(where(a)),
  );
  return (
    <details
      class="scm-more"
      ref={disclosure}
      data-testid="trace"
      onToggle={(e) => setOpen(e.currentTarget.open)}
    >
      <summary>
        Change trace
        <Show when={present() === true}>
          <span class="badge trace-mark" data-testid="trace-mark">
            has a trace
          </span>
        </Show>
      </summary>
      <Show when={trace.error}>
        <ErrorLine sentence={sentenceOf(trace.error)} />
      </Show>
      {/* The last answer stays while a fresh one is read. */}
      <Show when={!trace.error && trace.latest} keyed>
        {(v) => {
          if (!v.ok) return <p class="quiet">{v.error}</p>;
          if (!v.head) return <p class="quiet">No commit to trace.</p>;
          return (
            <div class="trace-doc">
              <p class="trace-head">
                <span>
                  Commit <code title={v.head}>{v.head.slice(0, 12)}</code>
                </span>
                <Show when={v.attestation}>
                  <span class="badge ok">attested</span>
                </Show>
                <span class="grow" />
                <button class="ghost small" onClick={() => void checkAgain()} title="Fetch the remote's notes and look again">
                  Look again
                </button>
              </p>
              <Show when={v.envelope} fallback={<p class="quiet">This commit has no change trace.</p>}>
                <TraceBlock value={traceView(v.envelope!)} />
              </Show>
              <Show when={v.attestation}>
                <details class="trace-attest" ref={disclosure}>
                  <summary>Attestation</summary>
                  <TraceBlock value={traceView(v.attestation!)} />
                </details>
              </Show>
            </div>
          );
        }}
      </Show>
    </details>
  );
}

type Of<K extends TraceValue["kind"]> = Extract<TraceValue, { kind: K }>;
const of = <K extends TraceValue["kind"]>(v: TraceValue, kind: K): Of<K> | false => v.kind === kind && (v as Of<K>);

function TraceBlock(props: { value: TraceValue }) {
  return (
    <Switch>
      <Match when={of(props.value, "text")}>{(v) => <p class="trace-text">{v().text}</p>}</Match>
      <Match when={of(props.value, "list")}>
        {(v) => (
          <Show when={v().items.length} fallback={<span class="quiet">none</span>}>
            <ul class="trace-list">
              <For each={v().items}>
                {(item) => (
                  <li>
                    <TraceBlock value={item} />
                  </li>
                )}
              </For>
            </ul>
          </Show>
        )}
      </Match>
      <Match when={of(props.value, "group")}>
        {(v) => (
          <dl class="trace-fields">
            <For each={v().fields}>
              {(f) => (
                <>
                  <dt>{f.label}</dt>
                  <dd>
                    <TraceBlock value={f.value} />
                  </dd>
                </>
              )}
            </For>
          </dl>
        )}
      </Match>
    </Switch>
  );
}
