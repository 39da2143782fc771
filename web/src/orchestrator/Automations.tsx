// Settings › Automations: which Orchestrator conversations work on their own,
// the working-session budget and each conversation's share (schedule.json),
// plan scopes and holds; the Orchestrator's vault link; and the secrets the
// projects keep, to forget one.
import { For, Show, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { sessions } from "../state/sessions";
import { saveSchedule, schedule, setBudget, setKey, shareOf } from "./budget";
import { nextTickAt, pace } from "./pacemaker";
import { inQuiet } from "./notices";
import { slotComponents } from "../state/slots";
import { ErrorLine } from "../ui/ErrorLine";

// A plan scope and a hold as the person reads them.
export function scopeText(v: unknown): string {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const list = (k: string) => (Array.isArray(o[k]) ? (o[k] as unknown[]).map(String) : []);
  const parts: string[] = [];
  if (list("projects").length) parts.push(`projects ${list("projects").join(", ")}`);
  if (list("labels").length) parts.push(`labels ${list("labels").join(", ")}`);
  if (list("prefixes").length) parts.push(`titles starting ${list("prefixes").join(", ")}`);
  if (list("tasks").length) parts.push(`tasks ${list("tasks").map((t) => `#${t.replace(/^#/, "")}`).join(", ")}`);
  return parts.join(" · ") || "everything";
}

export function holdText(v: unknown): string {
  const o = (v && typeof v === "object" ? v : {}) as { reason?: unknown; until?: unknown };
  const until = typeof o.until === "string" && !Number.isNaN(Date.parse(o.until)) ? ` until ${new Date(o.until).toLocaleString([], { dateStyle: "medium", timeStyle: "short" })}` : "";
  return `On hold${until}${typeof o.reason === "string" && o.reason ? `: ${o.reason}` : ""}`;
}

const clock = (at: number) => new Date(at).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });

// Whether the Orchestrator may notify the person, and the hours it keeps quiet.
function NoticeSettings(props: { onSave: () => void }) {
  const quiet = () => schedule.notices.quiet;
  const setQuiet = (from: string, to: string) => {
    setBudget("notices", "quiet", { from, to });
    props.onSave();
  };
  return (
    <div class="orch-conv" data-testid="notice-settings">
      <div class="orch-row">
        <label class="orch-choice">
          <input type="checkbox" checked={schedule.notices.on} onChange={(e) => { setBudget("notices", "on", e.currentTarget.checked); props.onSave(); }} data-testid="notices-on" />
          The Orchestrator may notify me
        </label>
      </div>
      <div class="orch-row">
        <label class="orch-choice">
          <input type="checkbox" checked={Boolean(quiet())} onChange={(e) => { if (e.currentTarget.checked) setQuiet("22:00", "07:00"); else { setBudget("notices", "quiet", null); props.onSave(); } }} data-testid="quiet-on" />
          Quiet hours
        </label>
        <Show when={quiet()}>
          {(q) => (
            <>
              <label class="orch-choice">
                from <input type="time" value={q().from} onChange={(e) => setQuiet(e.currentTarget.value || q().from, q().to)} aria-label="Quiet from" data-testid="quiet-from" />
              </label>
              <label class="orch-choice">
                to <input type="time" value={q().to} onChange={(e) => setQuiet(q().from, e.currentTarget.value || q().to)} aria-label="Quiet until" data-testid="quiet-to" />
              </label>
              <span class="quiet small">{inQuiet(q()) ? `Quiet now: notices wait until ${q().to}; urgent ones go out.` : "Urgent notices go out even then."}</span>
            </>
          )}
        </Show>
      </div>
    </div>
  );
}

export function AutomationsSection() {
  const [error, setError] = createSignal("");
  const [saved, setSaved] = createSignal(false);
  const queens = () => sessions.list.filter((s) => s.orchestrator);
  const save = async () => {
    setError("");
    setSaved(false);
    try {
      await saveSchedule();
      setSaved(true);
    } catch (e) {
      setError(sentenceOf(e));
    }
  };
  const setOn = (id: string, on: boolean) => {
    setBudget("budget", "on", (l) => (on ? [...new Set([...l, id])] : l.filter((x) => x !== id)));
    // A conversation turned on may be due at once: it is looked at now, not at the clock's next pass.
    void save().then(() => (on ? pace() : undefined));
  };
  const setShare = (id: string, v: string) => {
    const n = Number(v);
    setKey("shares", id, v.trim() === "" || !Number.isFinite(n) ? undefined : Math.max(0, Math.min(64, Math.trunc(n))));
    void save();
  };
  const clear = (what: "scopes" | "holds", id: string) => {
    setKey(what, id, undefined);
    void save();
  };
  return (
    <div class="settings-block" data-testid="automations">
      <h4>Working sessions</h4>
      <div class="orch-row">
        <label class="orch-choice">
          Sessions the Orchestrator may run at once
          <input type="number" min="1" max="64" value={schedule.budget.total} onChange={(e) => { setBudget("budget", "total", Math.max(1, Math.min(64, Math.trunc(Number(e.currentTarget.value) || 8)))); void save(); }} aria-label="Budget" data-testid="budget-total" />
        </label>
        <label class="orch-choice">
          Minutes between plan ticks
          <input type="number" min="5" max="240" value={schedule.budget.tick_minutes} onChange={(e) => { setBudget("budget", "tick_minutes", Math.max(5, Math.min(240, Math.trunc(Number(e.currentTarget.value) || 20)))); void save(); }} aria-label="Plan tick" />
        </label>
      </div>
      <h4>Conversations</h4>
      <p class="quiet small">A conversation that works on its own is looked at every {schedule.budget.tick_minutes} minutes without a model call, and woken only when something needs it.</p>
      <For each={queens()} fallback={<p class="quiet">No Orchestrator conversation yet.</p>}>
        {(q) => (
          <div class="orch-conv">
            <div class="orch-row">
              <b>{q.title}</b>
              <label class="orch-choice">
                <input type="checkbox" checked={schedule.budget.on.includes(q.id)} onChange={(e) => setOn(q.id, e.currentTarget.checked)} data-testid={`works-alone-${q.title}`} /> Works on its own
              </label>
              <Show when={nextTickAt(q.id)}>
                {(at) => <span class="quiet small" data-testid="next-tick">next plan tick {clock(Math.max(at(), Date.now()))}</span>}
              </Show>
              <label class="orch-choice">
                Share
                <input type="number" min="0" max="64" placeholder={`fair (${shareOf(q.id)})`} value={schedule.budget.shares[q.id] ?? ""} onChange={(e) => setShare(q.id, e.currentTarget.value)} aria-label={`Share of ${q.title}`} />
              </label>
            </div>
            <Show when={schedule.budget.scopes[q.id]}>
              <div class="orch-row quiet">
                Plan scope: {scopeText(schedule.budget.scopes[q.id])}
                <button class="small ghost" onClick={() => clear("scopes", q.id)}>Clear</button>
              </div>
            </Show>
            <Show when={schedule.budget.holds[q.id]}>
              <div class="orch-row quiet">
                {holdText(schedule.budget.holds[q.id])}
                <button class="small ghost" onClick={() => clear("holds", q.id)}>End the hold</button>
              </div>
            </Show>
          </div>
        )}
      </For>
      <h4>Notifications</h4>
      <NoticeSettings onSave={save} />
      <Show when={error()}>
        <ErrorLine sentence={error()} />
      </Show>
      <Show when={saved() && !error()}>
        <p class="quiet small">Saved.</p>
      </Show>
      <h4>Its folder and the kept secrets</h4>
      <For each={slotComponents("automations")}>{(Part) => <Part />}</For>
    </div>
  );
}

