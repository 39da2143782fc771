// Team plans of a project: the plans the team published and their
// directives waiting to be released to an agent (each released only after
// the person read and confirmed its exact text), and publishing a plan.
import { For, Show, createResource, createSignal } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import { confirm } from "../ui/dialog";
import { toast } from "../state/toasts";
import type { ProjectPlace } from "./places";

type Doc = Record<string, unknown>;

interface Offer {
  plan_id: string;
  version: number;
  agent_id: string;
  slot?: string | null;
  goal: string;
  brief?: string | null;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : v === null || v === undefined ? "" : JSON.stringify(v);
}

export function offersOf(doc: Doc | undefined): Offer[] {
  const list = Array.isArray(doc?.offers) ? (doc!.offers as Doc[]) : [];
  return list.filter((o) => typeof o.plan_id === "string" && typeof o.version === "number" && typeof o.agent_id === "string" && typeof o.goal === "string") as unknown as Offer[];
}

function randomKey(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function Plans(props: { place: ProjectPlace }) {
  const [doc, { refetch }] = createResource(
    () => props.place.root,
    (root) => invoke("plan_updates", { projectRoot: root }).then((v) => v as Doc, (e: unknown): Doc => ({ ok: false, available: false, error: sentenceOf(e) })),
  );
  const plans = () => (Array.isArray(doc()?.plans) ? (doc()!.plans as Doc[]) : []);
  const release = async (o: Offer) => {
    const ok = await confirm({
      title: `Release this directive to ${o.agent_id}?`,
      body: [`Goal: ${o.goal}`, ...(o.brief ? [`Brief: ${o.brief}`] : []), "The agent gets exactly this text."],
      confirmLabel: "Release it",
    });
    if (!ok) return;
    try {
      const a = (await invoke("plan_release", { projectRoot: props.place.root, planId: o.plan_id, version: o.version, directive: o.slot ?? "all", agentId: o.agent_id, goal: o.goal, ...(o.brief ? { brief: o.brief } : {}) })) as Doc;
      if (a.ok === false) toast.error(text(a.error) || `The directive was not released (${text(a.code)}).`);
      else toast.done(`Released to ${o.agent_id}.`);
      void refetch();
    } catch (e) {
      toast.error(e);
    }
  };
  const [title, setTitle] = createSignal("");
  const [goal, setGoal] = createSignal("");
  const [slot, setSlot] = createSignal("");
  const [role, setRole] = createSignal("");
  const [brief, setBrief] = createSignal("");
  const [error, setError] = createSignal("");
  const [open, setOpen] = createSignal(false);
  const publish = async () => {
    setError("");
    if (!title().trim() || !goal().trim() || !slot().trim() || !role().trim() || !brief().trim()) {
      setError("A plan needs a title, a goal and one session with its slot, role and brief.");
      return;
    }
    try {
      const a = (await invoke("plan_publish", {
        projectRoot: props.place.root,
        body: { title: title().trim(), goal: goal().trim(), sessions: [{ slot: slot().trim(), role: role().trim(), brief: brief().trim() }] },
        idempotencyKey: randomKey(),
      })) as Doc;
      if (a.ok === false) setError(text(a.error) || `The plan was not published (${text(a.code)}).`);
      else {
        toast.done(`Published: ${title().trim()}`);
        setOpen(false);
        void refetch();
      }
    } catch (e) {
      setError(sentenceOf(e));
    }
  };
  return (
    <div class="card" data-testid="plans">
      <div class="card-head">
        <strong>Team plans</strong>
        <span class="grow" />
        <button class="ghost" onClick={() => setOpen(!open())}>
          Publish a plan…
        </button>
        <button class="icon" aria-label="Refresh plans" onClick={() => void refetch()}>
          ↻
        </button>
      </div>
      <Show when={doc()} fallback={<p class="quiet small">Reading…</p>}>
        {(d) => (
          <Show when={d().available !== false && d().ok !== false} fallback={<p class="quiet small">{text(d().error) || (d().code ? `No team plans here (${text(d().code)}).` : "No team plans here.")}</p>}>
            <ul class="plain">
              <For each={plans()} fallback={<li class="quiet">No plan yet.</li>}>
                {(p) => (
                  <li>
                    <strong>{text(p.title ?? p.plan_id)}</strong> <span class="quiet small">v{text(p.version)}</span>
                    <div class="quiet small">{text(p.goal)}</div>
                  </li>
                )}
              </For>
            </ul>
            <For each={offersOf(d())}>
              {(o) => (
                <div class="offer">
                  <span class="badge">{o.slot ?? "all"}</span> for <strong>{o.agent_id}</strong>: {o.goal}
                  <button onClick={() => void release(o)}>Release…</button>
                </div>
              )}
            </For>
          </Show>
        )}
      </Show>
      <Show when={open()}>
        <div class="propose">
          <input value={title()} onInput={(e) => setTitle(e.currentTarget.value)} placeholder="Plan title" aria-label="Plan title" />
          <textarea rows={2} value={goal()} onInput={(e) => setGoal(e.currentTarget.value)} placeholder="Goal" aria-label="Plan goal" />
          <div class="row">
            <input value={slot()} onInput={(e) => setSlot(e.currentTarget.value)} placeholder="slot (e.g. builder)" aria-label="Slot" />
            <input value={role()} onInput={(e) => setRole(e.currentTarget.value)} placeholder="role" aria-label="Role" />
          </div>
          <textarea rows={2} value={brief()} onInput={(e) => setBrief(e.currentTarget.value)} placeholder="Brief for that session" aria-label="Brief" />
          <div class="row">
            <button class="primary" onClick={() => void publish()}>
              Publish
            </button>
            <Show when={error()}>
              <span class="error" role="alert">
                {error()}
              </span>
            </Show>
          </div>
        </div>
      </Show>
    </div>
  );
}
