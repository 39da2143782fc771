// Team plans of a project: the plans the team published and their
// directives waiting to be released to an agent (each released only after
// the person read and confirmed its exact text), and publishing a plan.
import { For, Show, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { confirm } from "../ui/dialog";
import { toast } from "../state/toasts";
import type { PlanOffer, PlanUpdates, PlanUpdatesDoc } from "../bridge/commands/teamSign";
import type { ProjectPlace } from "./places";
import { canPublishPlans, directiveRef, publishPlan, readPlans, releaseDirective } from "./planActions";

// The companion's document, when the answer carries one.
function docOf(answer: PlanUpdates | undefined): PlanUpdatesDoc | null {
  return answer?.ok && answer.available ? answer.doc : null;
}

// The directives to release: those the companion names whole.
export function offersOf(answer: PlanUpdates | undefined): PlanOffer[] {
  const offers = docOf(answer)?.offers;
  if (!Array.isArray(offers)) return [];
  return offers.filter((o) => typeof o.plan_id === "string" && typeof o.version === "number" && typeof o.agent_id === "string" && typeof o.goal === "string");
}

export function plansOf(answer: PlanUpdates | undefined): { id: string; title: string; version: number | null; goal: string }[] {
  const plans = docOf(answer)?.plans;
  if (!Array.isArray(plans)) return [];
  return plans
    .filter((p) => typeof p.id === "string")
    .map((p) => ({ id: p.id, title: typeof p.title === "string" && p.title ? p.title : p.id, version: typeof p.version === "number" ? p.version : null, goal: typeof p.goal === "string" ? p.goal : "" }));
}

// Why no plan can be shown, or "" when the answer has them.
export function plansUnavailable(answer: PlanUpdates): string {
  if (!answer.ok) return answer.error ?? "The signed-in account changed while the plans were read; look again in a moment.";
  if (!answer.available) return answer.code ? `No team plans here (${answer.code}).` : "No team plans here.";
  return "";
}

export { directiveRef };

export function Plans(props: { place: ProjectPlace }) {
  const [doc, { refetch }] = createResource(() => props.place.root, readPlans);
  const release = async (o: PlanOffer) => {
    const ok = await confirm({
      title: `Release this directive to ${o.agent_id}?`,
      body: [`Goal: ${o.goal}`, ...(o.brief ? [`Brief: ${o.brief}`] : []), "The agent gets exactly this text."],
      confirmLabel: "Release it",
    });
    if (!ok) return;
    try {
      const a = await releaseDirective(props.place.root, o);
      if (!a.ok) toast.error(a.error || `The directive was not released (${a.code}).`);
      else toast.done(`Released to ${o.agent_id}.`);
      void refetch();
    } catch (e) {
      toast.error(e);
    }
  };
  // Only a companion that publishes plans from its command line gets the
  // form. Asked again after each read of the plans: the first read is what
  // finds the companion's service, and the answer comes from what it offers.
  const [canPublish] = createResource(
    () => doc(),
    canPublishPlans,
  );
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
      const a = await publishPlan(props.place.root, { title: title().trim(), goal: goal().trim(), sessions: [{ slot: slot().trim(), role: role().trim(), brief: brief().trim() }] });
      if (!a.ok) setError(a.error || `The plan was not published (${a.code}).`);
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
        <Show when={canPublish()}>
          <button class="ghost" onClick={() => setOpen(!open())}>
            Publish a plan…
          </button>
        </Show>
        <button class="icon" aria-label="Refresh plans" onClick={() => void refetch()}>
          ↻
        </button>
      </div>
      <Show when={doc()} fallback={<p class="quiet small">Reading…</p>}>
        {(d) => (
          <Show when={!plansUnavailable(d())} fallback={<p class="quiet small">{plansUnavailable(d())}</p>}>
            <ul class="plain">
              <For each={plansOf(d())} fallback={<li class="quiet">No plan yet.</li>}>
                {(p) => (
                  <li>
                    <strong>{p.title}</strong> <Show when={p.version !== null}><span class="quiet small">v{p.version}</span></Show>
                    <div class="quiet small">{p.goal}</div>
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
      <Show when={canPublish() === false}>
        <p class="quiet small" data-testid="plans-no-publish">
          Corvex on this computer does not publish plans yet.
        </p>
      </Show>
      <Show when={open() && canPublish()}>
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
