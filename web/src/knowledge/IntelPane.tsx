// The Intel pane: one reading call of the companion at a time (search, call
// graph, impact, index, knowledge timeline and relations, data sources,
// context for a task), its answer shown as places that open in the editor,
// figures and sentences. Everything is rendered as text.
import { For, Show, createSignal } from "solid-js";
import type { IntelCaps } from "../bridge/commands/gateway";
import { openFileTab } from "../state/files";
import { ErrorLine } from "../ui/ErrorLine";
import { INTEL_QUERIES, type IntelShown, intelCall, intelQuery, intelShown, intelUnavailable } from "./intel";
import { type At, readIntel } from "./reads";

type Answer = { label: string; shown: IntelShown } | { label: string; error: unknown };

const groups = [...new Set(INTEL_QUERIES.map((q) => q.group))];

export function IntelPane(props: { at: At; caps: IntelCaps | undefined }) {
  const [which, setWhich] = createSignal(INTEL_QUERIES[0]!.id);
  const q = () => intelQuery(which());
  const [values, setValues] = createSignal<Record<string, string>>({});
  const [busy, setBusy] = createSignal(false);
  const [answer, setAnswer] = createSignal<Answer | null>(null);
  const why = () => intelUnavailable(props.caps, q(), props.at.host);
  let asked = 0;
  const ask = async (e: Event) => {
    e.preventDefault();
    const query = q();
    const call = intelCall(query, values());
    if ("refused" in call) return setAnswer({ label: query.label, error: call.refused });
    const mine = ++asked;
    setBusy(true);
    try {
      const a = await readIntel(props.at, call.tool, call.args);
      if (mine === asked) setAnswer({ label: query.label, shown: intelShown(a, props.at.cwd) });
    } catch (error) {
      if (mine === asked) setAnswer({ label: query.label, error });
    } finally {
      if (mine === asked) setBusy(false);
    }
  };
  return (
    <div class="intel" data-testid="intel">
      <form class="intel-ask" aria-label="Ask Corvex" onSubmit={(e) => void ask(e)}>
        <label>
          What to read
          <select aria-label="What to read" value={which()} onChange={(e) => setWhich(e.currentTarget.value)}>
            <For each={groups}>
              {(g) => (
                <optgroup label={g}>
                  <For each={INTEL_QUERIES.filter((x) => x.group === g)}>{(x) => <option value={x.id}>{x.label}</option>}</For>
                </optgroup>
              )}
            </For>
          </select>
        </label>
        <For each={q().fields}>
          {(f) => (
            <label>
              {f.need ? f.label : `${f.label} (optional)`}
              {f.kind === "long" ? (
                <textarea aria-label={f.label} value={values()[f.name] ?? ""} onInput={(e) => setValues({ ...values(), [f.name]: e.currentTarget.value })} />
              ) : (
                <input aria-label={f.label} inputMode={f.kind === "count" ? "numeric" : undefined} value={values()[f.name] ?? ""} onInput={(e) => setValues({ ...values(), [f.name]: e.currentTarget.value })} />
              )}
            </label>
          )}
        </For>
        <Show when={why()} fallback={<button type="submit" class="primary" disabled={busy()}>{busy() ? "Reading…" : "Read"}</button>}>
          <p class="quiet small" data-testid="intel-unavailable">{why()}</p>
        </Show>
      </form>
      <section class="intel-answer" data-testid="intel-answer" aria-live="polite">
        <Show when={answer()} fallback={<p class="quiet">Choose what to read and ask Corvex.</p>}>
          {(a) => (
            <>
              <h3>{a().label}</h3>
              <Show when={"shown" in a() && (a() as { shown: IntelShown }).shown} fallback={<ErrorLine error={(a() as { error: unknown }).error} testid="intel-error" />}>
                {(s) => <Shown shown={s()} at={props.at} />}
              </Show>
            </>
          )}
        </Show>
      </section>
    </div>
  );
}

function Shown(props: { shown: IntelShown; at: At }) {
  const empty = () => !props.shown.figures.length && !props.shown.lines.length && props.shown.groups.every((g) => !g.rows.length);
  return (
    <>
      <Show when={empty()}>
        <p class="quiet">Corvex found nothing for this.</p>
      </Show>
      <Show when={props.shown.figures.length}>
        <dl class="intel-figures" data-testid="intel-figures">
          <For each={props.shown.figures}>
            {(f) => (
              <>
                <dt>{f.label}</dt>
                <dd>{f.value}</dd>
              </>
            )}
          </For>
        </dl>
      </Show>
      <For each={props.shown.groups.filter((g) => g.rows.length)}>
        {(g) => (
          <div class="intel-rows">
            <Show when={g.heading}>
              <h4>
                {g.heading} ({g.rows.length})
              </h4>
            </Show>
            <ul class="intel-rows" data-testid="intel-rows">
              <For each={g.rows}>
                {(r) => (
                  <li>
                    <span>{r.label}</span>
                    <Show when={r.place}>
                      <Show when={r.file} fallback={<code class="small">{r.place}</code>}>
                        <button class="link small" onClick={() => openFileTab(props.at.cwd, r.file!, props.at.host, r.line ?? undefined)}>
                          {r.place}
                        </button>
                      </Show>
                    </Show>
                    <Show when={r.detail}>
                      <span class="quiet small">{r.detail}</span>
                    </Show>
                  </li>
                )}
              </For>
            </ul>
          </div>
        )}
      </For>
      <Show when={props.shown.lines.length}>
        <div class="intel-lines" data-testid="intel-lines">
          <For each={props.shown.lines}>{(l) => <p>{l}</p>}</For>
        </div>
      </Show>
    </>
  );
}
