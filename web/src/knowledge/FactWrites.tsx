// Remembering, editing, relating and removing facts through the companion.
// Each form says its outcome where it was used: the companion's sentence, or
// its refusal; the list is read again after every change.
import { For, Show, createEffect, createMemo, createSignal, createUniqueId, on, type JSX } from "solid-js";
import type { IntelCaps } from "../bridge/commands/gateway";
import { ErrorLine } from "../ui/ErrorLine";
import { confirm } from "../ui/dialog";
import { factId, type Fact } from "./model";
import { RELATIONS, type Relation, type WriteVerb, factArgs, relateArgs, relationWords, removeArgs, writeSaid, writeUnavailable } from "./writes";
import { type At, writeKnowledge } from "./reads";

type Outcome = { sentence: string; confirmed: boolean } | { error: unknown } | null;

async function write(at: At, verb: WriteVerb, args: Record<string, unknown>): Promise<Outcome> {
  try {
    return writeSaid(await writeKnowledge(at, verb, args));
  } catch (error) {
    return { error };
  }
}

function OutcomeLine(props: { outcome: Outcome; testid: string }) {
  return (
    <Show when={props.outcome}>
      {(o) => (
        <Show when={"sentence" in o() && (o() as { sentence: string; confirmed: boolean })} fallback={<ErrorLine error={(o() as { error: unknown }).error} testid={`${props.testid}-error`} />}>
          {(s) => (
            <p class={s().confirmed ? "small" : "small quiet"} role="status" data-testid={props.testid} data-confirmed={String(s().confirmed)}>
              {s().sentence}
            </p>
          )}
        </Show>
      )}
    </Show>
  );
}

// One action's form body, or the sentence that says why it is not offered.
function Offered(props: { caps: IntelCaps | undefined; at: At; verb: WriteVerb; children: JSX.Element }) {
  const why = () => writeUnavailable(props.caps, props.verb, props.at.host);
  return (
    <Show when={!why()} fallback={<p class="quiet small" data-testid={`unavailable-${props.verb}`}>{why()}</p>}>
      {props.children}
    </Show>
  );
}

export function RememberForm(props: { at: At; caps: IntelCaps | undefined; changed: () => void }) {
  const [category, setCategory] = createSignal("");
  const [key, setKey] = createSignal("");
  const [value, setValue] = createSignal("");
  const [confidence, setConfidence] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [outcome, setOutcome] = createSignal<Outcome>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    const built = factArgs({ category: category(), key: key(), value: value(), confidence: confidence() });
    if ("refused" in built) return setOutcome({ error: built.refused });
    setBusy(true);
    const o = await write(props.at, "remember", built.args);
    setBusy(false);
    setOutcome(o);
    if (o && "sentence" in o) {
      setValue("");
      props.changed();
    }
  };
  return (
    <form class="kn-write" aria-label="Remember a fact" onSubmit={(e) => void submit(e)}>
      <Offered caps={props.caps} at={props.at} verb="remember">
        <div class="row">
          <input aria-label="Category" placeholder="Category (decision, gotcha…)" value={category()} onInput={(e) => setCategory(e.currentTarget.value)} />
          <input aria-label="Key" placeholder="Key" value={key()} onInput={(e) => setKey(e.currentTarget.value)} />
        </div>
        <textarea aria-label="What Corvex should know" placeholder="What Corvex should know" value={value()} onInput={(e) => setValue(e.currentTarget.value)} />
        <div class="row">
          <input aria-label="Confidence" placeholder="Confidence 0–1 (optional)" inputMode="decimal" value={confidence()} onInput={(e) => setConfidence(e.currentTarget.value)} />
          <span class="grow" />
          <button type="submit" class="primary small" disabled={busy()}>
            {busy() ? "Remembering…" : "Remember"}
          </button>
        </div>
      </Offered>
      <OutcomeLine outcome={outcome()} testid="remember-said" />
    </form>
  );
}

type Open = "edit" | "relate" | null;

export function FactActions(props: { at: At; caps: IntelCaps | undefined; fact: Fact; others: readonly Fact[]; changed: () => void }) {
  // A memo: the list read again hands a new object for the same fact, which
  // must not count as another fact chosen.
  const id = createMemo(() => factId(props.fact));
  const [open, setOpen] = createSignal<Open>(null);
  const [busy, setBusy] = createSignal(false);
  const [outcome, setOutcome] = createSignal<Outcome>(null);
  const [gone, setGone] = createSignal(false);
  const [value, setValue] = createSignal(props.fact.text);
  const [confidence, setConfidence] = createSignal("");
  const [relation, setRelation] = createSignal<Relation>("supports");
  const [to, setTo] = createSignal("");
  const ids = `kn-fact-ids-${createUniqueId()}`;
  // Another fact chosen: its own forms, closed, with nothing said yet.
  createEffect(
    on(
      id,
      () => {
        setOpen(null);
        setOutcome(null);
        setGone(false);
        setTo("");
        setConfidence("");
      },
      { defer: true },
    ),
  );
  const run = async (verb: WriteVerb, args: Record<string, unknown>) => {
    setBusy(true);
    const o = await write(props.at, verb, args);
    setBusy(false);
    setOutcome(o);
    if (o && "sentence" in o) {
      if (verb === "remove") setGone(true);
      setOpen(null);
      props.changed();
    }
  };
  const toggle = (which: Exclude<Open, null>) => {
    setOutcome(null);
    if (which === "edit") setValue(props.fact.text);
    setOpen(open() === which ? null : which);
  };
  const saveEdit = (e: Event) => {
    e.preventDefault();
    const built = factArgs({ category: props.fact.category, key: props.fact.key ?? "", value: value(), confidence: confidence() });
    if ("refused" in built) return setOutcome({ error: built.refused });
    void run("edit", built.args);
  };
  const relate = (e: Event) => {
    e.preventDefault();
    void run("relate", relateArgs(id()!, relation(), to()));
  };
  const remove = async () => {
    setOutcome(null);
    const ok = await confirm({ title: "Remove this fact?", body: `${id()}: ${props.fact.text}`, confirmLabel: "Remove", danger: true });
    if (ok) await run("remove", removeArgs(props.fact.category, props.fact.key ?? ""));
  };
  return (
    <div class="kn-fact-actions" data-testid="fact-actions">
      <Show when={id()} fallback={<p class="pad quiet small">This fact has no key, so it cannot be changed from here.</p>}>
        <Show when={!gone()}>
          <div class="kn-actions">
            <button class="ghost small" aria-expanded={open() === "edit"} disabled={busy()} onClick={() => toggle("edit")} data-testid="fact-edit">
              Edit
            </button>
            <button class="ghost small" aria-expanded={open() === "relate"} disabled={busy()} onClick={() => toggle("relate")} data-testid="fact-relate">
              Relate…
            </button>
            <button class="ghost small danger" disabled={busy() || !!writeUnavailable(props.caps, "remove", props.at.host)} onClick={() => void remove()} data-testid="fact-remove">
              Remove
            </button>
            <Show when={writeUnavailable(props.caps, "remove", props.at.host)}>
              {(why) => <span class="quiet small" data-testid="unavailable-remove">{why()}</span>}
            </Show>
          </div>
        </Show>
        <Show when={open() === "edit"}>
          <form class="kn-write" aria-label="Edit the fact" onSubmit={saveEdit}>
            <Offered caps={props.caps} at={props.at} verb="edit">
              <textarea aria-label="What Corvex should know" value={value()} onInput={(e) => setValue(e.currentTarget.value)} />
              <div class="row">
                <input aria-label="Confidence" placeholder="Confidence 0–1 (optional)" inputMode="decimal" value={confidence()} onInput={(e) => setConfidence(e.currentTarget.value)} />
                <span class="grow" />
                <button type="submit" class="primary small" disabled={busy()}>
                  {busy() ? "Saving…" : "Save"}
                </button>
              </div>
            </Offered>
          </form>
        </Show>
        <Show when={open() === "relate"}>
          <form class="kn-write" aria-label="Relate the fact" onSubmit={relate}>
            <Offered caps={props.caps} at={props.at} verb="relate">
              <div class="row">
                <span class="small">{id()}</span>
                <select aria-label="Relation" value={relation()} onChange={(e) => setRelation(e.currentTarget.value as Relation)}>
                  <For each={RELATIONS}>{(r) => <option value={r}>{relationWords(r)}</option>}</For>
                </select>
                <input aria-label="Related fact" placeholder="category/key" list={ids} value={to()} onInput={(e) => setTo(e.currentTarget.value)} />
                <datalist id={ids}>
                  <For each={props.others.map(factId).filter((o): o is string => !!o && o !== id())}>{(o) => <option value={o} />}</For>
                </datalist>
                <button type="submit" class="primary small" disabled={busy()}>
                  {busy() ? "Relating…" : "Relate"}
                </button>
              </div>
            </Offered>
          </form>
        </Show>
        <div class="pad">
          <OutcomeLine outcome={outcome()} testid="fact-said" />
        </div>
      </Show>
    </div>
  );
}
