// Team plans of a project: the plans the team published and their
// directives waiting to be released to an agent (each released only after
// the person read and confirmed its exact text), and publishing a plan.
import { For, Show, createResource, createSignal } from "solid-js";
import { createStore } from "solid-js/store";
import { sentenceOf } from "../bridge";
import { confirm } from "../ui/dialog";
import { toast } from "../state/toasts";
import type { PlanBody, PlanOffer, PlanUpdates, PlanUpdatesDoc } from "../bridge/commands/teamSign";
import type { ProjectPlace } from "./places";
import { canPublishPlans, directiveRef, publishPlan, readPlans, releaseDirective } from "./planActions";
import { plansCodeWords, publishRefusalWords, releaseWords } from "./planWords";
import { readDecisions } from "./decisions";
import { teamRules } from "./Decisions";

// The most sessions one plan may hold.
export const MAX_SESSIONS = 32;
const SLOT = /^[a-z0-9-]{1,32}$/;
const DECISION = /^dec-[A-Za-z0-9-]{1,64}$/;

interface SessionRow {
  slot: string;
  role: string;
  brief: string;
}

// The plan the form holds, checked as Corvex will check it; a sentence
// when something is not accepted. Rows left wholly empty are not sessions.
export function planBodyOf(form: { title: string; goal: string; decisions: string; sessions: SessionRow[] }): PlanBody | string {
  const title = form.title.trim();
  const goal = form.goal.trim();
  if (!title || !goal) return "A plan needs a title and a goal.";
  const decisions = form.decisions.split(/[\s,]+/).filter(Boolean);
  const bad = decisions.find((d) => !DECISION.test(d));
  if (bad !== undefined) return `"${bad.slice(0, 40)}" is not a decision id: those start "dec-" and hold only letters, digits and "-".`;
  const rows = form.sessions.map((r) => ({ slot: r.slot.trim(), role: r.role.trim(), brief: r.brief.trim() })).filter((r) => r.slot || r.role || r.brief);
  if (rows.length > MAX_SESSIONS) return `A plan holds at most ${MAX_SESSIONS} sessions.`;
  const seen = new Set<string>();
  for (const [i, r] of rows.entries()) {
    if (!r.slot || !r.role || !r.brief) return `Session ${i + 1} needs its slot, its role and its brief.`;
    if (!SLOT.test(r.slot) || r.slot === "all") return `Session ${i + 1}'s slot is not accepted: use lower-case letters, digits and "-" (at most 32), and never "all".`;
    if (seen.has(r.slot)) return `Two sessions share the slot "${r.slot}": give each its own.`;
    seen.add(r.slot);
  }
  return { title, goal, ...(decisions.length ? { decisions: [...new Set(decisions)] } : {}), sessions: rows };
}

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
  if (!answer.available) return plansCodeWords(answer.code);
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
      const said = releaseWords(await releaseDirective(props.place.root, o), o.agent_id);
      if (said.done) toast.done(said.text);
      else toast.error(said.text);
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
  const [decisions, setDecisions] = createSignal("");
  // "" for a new plan, else the id of the plan whose newest version this replaces.
  const [replaces, setReplaces] = createSignal("");
  // A store, so a keystroke changes one field of its row in place: a row made
  // anew would be drawn anew, and its field would lose the focus.
  const [sessions, setSessions] = createStore<SessionRow[]>([{ slot: "", role: "", brief: "" }]);
  const [error, setError] = createSignal("");
  const [open, setOpen] = createSignal(false);
  // The team's active decisions, offered to tick once the form is open.
  const [teamDecisions] = createResource(
    () => (open() ? props.place : null),
    async (p) => {
      const d = await readDecisions(p);
      return !d || "error" in d ? [] : teamRules(d.cloud).rules.filter((r) => r.status === "active" && /^dec-[A-Za-z0-9-]{1,64}$/.test(r.id));
    },
  );
  const [ticked, setTicked] = createSignal<string[]>([]);
  const versioned = () => plansOf(doc()).filter((p) => p.version !== null);
  const setRow = (i: number, change: Partial<SessionRow>) => setSessions(i, change);
  const publish = async () => {
    setError("");
    const body = planBodyOf({ title: title(), goal: goal(), decisions: [...ticked(), decisions()].join(" "), sessions });
    if (typeof body === "string") {
      setError(body);
      return;
    }
    const old = versioned().find((p) => p.id === replaces());
    try {
      const a = await publishPlan(props.place.root, body, old ? { planId: old.id, supersedes: old.version! } : undefined);
      if (!a.ok) {
        setError(publishRefusalWords(a));
        // The newest version is read again, so the next Publish replaces it.
        if (a.code === "stale_version") void refetch();
      }
      else {
        toast.done(old ? `Published version ${a.version} of ${body.title}.` : `Published: ${body.title}`);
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
          <Show when={versioned().length > 0}>
            <label class="row">
              <span class="quiet small">Publish as</span>
              <select aria-label="Publish as" value={replaces()} onChange={(e) => setReplaces(e.currentTarget.value)}>
                <option value="">a new plan</option>
                <For each={versioned()}>{(p) => <option value={p.id}>{`a new version of ${p.title} (replaces version ${p.version})`}</option>}</For>
              </select>
            </label>
          </Show>
          <input value={title()} onInput={(e) => setTitle(e.currentTarget.value)} placeholder="Plan title" aria-label="Plan title" />
          <textarea rows={2} value={goal()} onInput={(e) => setGoal(e.currentTarget.value)} placeholder="Goal" aria-label="Plan goal" />
          <Show when={(teamDecisions() ?? []).length > 0}>
            <fieldset class="plan-decisions" data-testid="plan-decisions">
              <legend class="quiet small">Team decisions it follows</legend>
              <For each={teamDecisions()}>
                {(d) => (
                  <label class="row">
                    <input
                      type="checkbox"
                      checked={ticked().includes(d.id)}
                      onChange={(e) => setTicked(e.currentTarget.checked ? [...ticked(), d.id] : ticked().filter((x) => x !== d.id))}
                      data-decision={d.id}
                    />
                    <span>{d.title}</span>
                  </label>
                )}
              </For>
            </fieldset>
          </Show>
          <input
            value={decisions()}
            onInput={(e) => setDecisions(e.currentTarget.value)}
            placeholder="Other team decisions it follows (ids such as dec-api-style, optional)"
            aria-label="Team decisions"
          />
          <For each={sessions}>
            {(r, i) => (
              <div class="plan-session" data-testid="plan-session">
                <div class="row">
                  <input value={r.slot} onInput={(e) => setRow(i(), { slot: e.currentTarget.value })} placeholder="slot (e.g. builder)" aria-label="Slot" />
                  <input value={r.role} onInput={(e) => setRow(i(), { role: e.currentTarget.value })} placeholder="role" aria-label="Role" />
                  <button class="icon" aria-label="Remove this session" onClick={() => setSessions((rows) => rows.filter((_, k) => k !== i()))}>
                    ×
                  </button>
                </div>
                <textarea rows={2} value={r.brief} onInput={(e) => setRow(i(), { brief: e.currentTarget.value })} placeholder="Brief for that session" aria-label="Brief" />
              </div>
            )}
          </For>
          <Show when={sessions.length < MAX_SESSIONS} fallback={<p class="quiet small">A plan holds at most {MAX_SESSIONS} sessions.</p>}>
            <button class="ghost" onClick={() => setSessions(sessions.length, { slot: "", role: "", brief: "" })}>
              Add a session
            </button>
          </Show>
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
