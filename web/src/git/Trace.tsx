// The change trace of the checked-out commit: the notes the companion keeps
// beside commits, shown as they are, read only when the person opens them.
import { Show, createResource, createSignal } from "solid-js";
import { invoke, sentenceOf } from "../bridge";

export function Trace(props: { cwd: string; head: string | null }) {
  const [open, setOpen] = createSignal(false);
  const [trace] = createResource(
    () => (open() ? { cwd: props.cwd, head: props.head } : null),
    (a) => invoke("change_trace", { cwd: a.cwd, ...(a.head ? { head: a.head } : {}) }),
  );
  return (
    <details class="scm-more" onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary>Change trace</summary>
      <Show when={trace.error}>
        <p class="error">{sentenceOf(trace.error)}</p>
      </Show>
      <Show when={trace()}>
        {(t) => {
          const v = t();
          if (!v.ok) return <p class="quiet">{v.error}</p>;
          if (!v.head) return <p class="quiet">No commit to trace.</p>;
          return (
            <>
              <Show when={v.envelope} fallback={<p class="quiet">This commit has no change trace.</p>}>
                <pre class="trace">{v.envelope}</pre>
              </Show>
              <Show when={v.attestation}>
                <p class="quiet">Attestation</p>
                <pre class="trace">{v.attestation}</pre>
              </Show>
            </>
          );
        }}
      </Show>
    </details>
  );
}
