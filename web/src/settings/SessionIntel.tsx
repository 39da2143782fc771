// A session's context and its use of Corvex, as a tab beside the session:
// the context card with the project's list of what is pinned and kept out
// (each taken back from the list), its checkpoints, how the agent used the
// gateway and where it wasted context, the cost, and the attach report with
// its hooks and the folder's trust.
import { For, Show, createResource, createSignal, type JSX } from "solid-js";
import { sentenceOf } from "../bridge";
import { sessionById } from "../state/sessions";
import type { TabProps } from "../state/workbench";
import { toast } from "../state/toasts";
import { confirm } from "../ui/dialog";
import { Facts } from "./CorvexSection";
import { AttachReport } from "./CorvexCards";
import { checkpointAction, load as loaded, readAttached, readCheckpoints, readContext, readCost, readOverlays, steerContext, type Loaded } from "./corvexStore";
import { absoluteIn, answerOf, checkpointRows, overlayRows, sessionUsage, undoOf, usageView, type Usage } from "./intel";

// A reading command's answer: its document through `show`, or its sentence.
function Answer(props: { doc: Loaded | undefined; show: (doc: unknown) => JSX.Element }) {
  return (
    <Show when={props.doc} keyed fallback={<p class="quiet">Reading…</p>}>
      {(v) => {
        if ("failed" in v) return <p class="error">{v.failed}</p>;
        const a = answerOf(v.value);
        if ("say" in a) return <p class={a.update ? "quiet" : "error"}>{a.say}</p>;
        return props.show(a.doc);
      }}
    </Show>
  );
}

const VIEWS = ["map", "full", "diff", "entropy", "reference", "aggressive", "signatures"];
const CONTROLS = [
  { id: "pin", title: "Pin it in the context" },
  { id: "exclude", title: "Keep it out" },
  { id: "mark_outdated", title: "Mark it outdated" },
  { id: "set_view", title: "Show it as…" },
  { id: "set_priority", title: "Give it a priority…" },
  { id: "reset", title: "Reset what Corvex keeps of it" },
];

export function SessionIntel(props: TabProps<"corvex-session">) {
  const id = () => props.tab.data?.session ?? "";
  const s = () => sessionById(id());
  const project = () => (s()?.host ? "" : (s()?.projectRoot ?? s()?.cwd ?? ""));
  const claudeId = () => (s()?.agent === "claude" ? (s()?.agentSessionId ?? "") : "");
  const [context, { refetch: again }] = createResource(id, readContext);
  const [cost, { refetch: againCost }] = createResource(id, readCost);
  const [attach] = createResource(id, readAttached);
  const [overlays, { refetch: reOverlays }] = createResource(project, readOverlays);
  const [checkpoints, { refetch: reCheckpoints }] = createResource(project, readCheckpoints);
  const usageKey = () => (claudeId() ? { cwd: s()!.projectRoot ?? s()!.cwd, id: claudeId(), key: id(), ...(s()!.host ? { host: s()!.host } : {}) } : null);
  const [usage, { refetch: reUsage }] = createResource(usageKey, (args) => loaded(() => sessionUsage(args)));
  const [control, setControl] = createSignal({ action: "pin", target: "", value: "" });
  const [say, setSay] = createSignal("");
  const [cpMessage, setCpMessage] = createSignal("");
  const [cpSay, setCpSay] = createSignal("");

  const readAll = () => {
    void again();
    void againCost();
    void reOverlays();
    void reCheckpoints();
    void reUsage();
  };

  // A change through the companion; its list is read again either way, since
  // an unconfirmed change may still have happened.
  async function steer(action: string, target: string, value?: string) {
    setSay(`${action.replace(/_/g, " ")} ${target}…`);
    try {
      const r = await steerContext(project(), action, target, value);
      const what = action === "unpin" ? `${target} is no longer pinned.` : action === "include" ? `${target} is let in again.` : "";
      setSay(r?.text ? `Done: ${r.text}` : `Done${what ? `: ${what}` : "."}`);
    } catch (e) {
      setSay(sentenceOf(e));
    }
    void reOverlays();
    void again();
  }

  async function checkpoint(action: "snapshot" | "diff" | "restore", ref?: string) {
    if (action === "restore") {
      const ok = await confirm({ title: "Restore this checkpoint?", body: [`The project's files go back to ${ref}.`, "Corvex keeps the current state as a checkpoint first only if you snapshot it now."], confirmLabel: "Restore", danger: true });
      if (!ok) return;
    }
    setCpSay(`${action}…`);
    try {
      const r = await checkpointAction(project(), action, ref, cpMessage());
      setCpSay(r?.text ?? "Done.");
      if (action === "snapshot") setCpMessage("");
    } catch (e) {
      setCpSay(sentenceOf(e));
    }
    void reCheckpoints();
  }

  return (
    <div class="settings-page session-intel" data-test="session-intel">
      <div class="row">
        <strong class="grow">
          {s()?.title ?? id()}
          <Show when={s()?.host}>
            <span class="quiet"> on {s()!.host}</span>
          </Show>
        </strong>
        <button class="small" onClick={readAll}>
          Read again
        </button>
      </div>

      <section class="card" data-test="context-card">
        <strong>Context</strong>
        <Answer doc={context()} show={(doc) => <Facts doc={{ value: doc }} empty="Corvex keeps no context record of this session yet." />} />
      </section>

      <section class="card" data-test="context-list">
        <strong>Pinned and kept out{project() ? ` in ${project()}` : ""}</strong>
        <Show when={project()} fallback={<p class="quiet">The project's list is kept on the computer the session runs on; this one runs on a host.</p>}>
          <Answer
            doc={overlays()}
            show={(doc) => (
              <For each={overlayRows(doc)} fallback={<p class="quiet">Nothing is pinned or kept out in this project.</p>}>
                {(o) => {
                  const undo = undoOf(o.kind);
                  return (
                    <div class="row intel-row" data-test="overlay">
                      <span class="badge">{o.kind || "overlay"}</span>
                      <code class="grow">{o.path}</code>
                      <Show when={o.reason}>
                        <span class="quiet">{o.reason}</span>
                      </Show>
                      <Show when={undo}>
                        <button class="small" onClick={() => void steer(undo!, absoluteIn(project(), o.path))}>
                          {undo === "unpin" ? "Unpin" : "Let it in again"}
                        </button>
                      </Show>
                    </div>
                  );
                }}
              </For>
            )}
          />
          <form
            class="row-input"
            onSubmit={(e) => {
              e.preventDefault();
              const c = control();
              if (c.target.trim()) void steer(c.action, c.target.trim(), c.value.trim() || undefined);
            }}
          >
            <input aria-label="File or folder" placeholder="file or folder in the project" value={control().target} onInput={(e) => setControl({ ...control(), target: e.currentTarget.value })} />
            <select aria-label="What to do" value={control().action} onChange={(e) => setControl({ ...control(), action: e.currentTarget.value, value: "" })}>
              <For each={CONTROLS}>{(c) => <option value={c.id}>{c.title}</option>}</For>
            </select>
            <Show when={control().action === "set_view"}>
              <select aria-label="View" value={control().value} onChange={(e) => setControl({ ...control(), value: e.currentTarget.value })}>
                <option value="">view…</option>
                <For each={VIEWS}>{(v) => <option value={v}>{v}</option>}</For>
              </select>
            </Show>
            <Show when={control().action === "set_priority"}>
              <input aria-label="Priority" class="small" placeholder="0 to 1" value={control().value} onInput={(e) => setControl({ ...control(), value: e.currentTarget.value })} />
            </Show>
            <button type="submit" disabled={!control().target.trim()}>
              Apply
            </button>
          </form>
          <Show when={say()}>
            <p class="quiet" data-test="control-say">
              {say()}
            </p>
          </Show>
        </Show>
      </section>

      <section class="card">
        <strong>Checkpoints</strong>
        <Show when={project()} fallback={<p class="quiet">Checkpoints are kept where the session runs.</p>}>
          <Answer
            doc={checkpoints()}
            show={(doc) => (
              <For each={checkpointRows(doc)} fallback={<p class="quiet">No checkpoints in this project yet.</p>}>
                {(c) => (
                  <div class="row intel-row">
                    <code>{c.ref}</code>
                    <span class="grow">{c.message}</span>
                    <span class="quiet">{c.at}</span>
                    <button class="small" onClick={() => void checkpoint("diff", c.ref)}>
                      What changed since
                    </button>
                    <button class="small" onClick={() => void checkpoint("restore", c.ref)}>
                      Restore…
                    </button>
                  </div>
                )}
              </For>
            )}
          />
          <div class="row-input">
            <input aria-label="Checkpoint note" placeholder="a note for a new checkpoint" value={cpMessage()} onInput={(e) => setCpMessage(e.currentTarget.value)} />
            <button onClick={() => void checkpoint("snapshot")}>Make a checkpoint</button>
          </div>
          <Show when={cpSay()}>
            <pre class="intel-text">{cpSay()}</pre>
          </Show>
        </Show>
      </section>

      <section class="card" data-test="usage">
        <strong>How it used Corvex</strong>
        <Show when={usageKey()} fallback={<p class="quiet">Counted from Claude Code's transcript; this session has none.</p>}>
          <Show when={usage()} keyed fallback={<p class="quiet">Reading…</p>}>
            {(v) => {
              if ("failed" in v) return <p class="error">{v.failed}</p>;
              const view = usageView(v.value as Usage);
              const most = Math.max(1, ...view.families.map((f) => f.count));
              return (
                <>
                  <p data-test="usage-calls">{view.calls}</p>
                  <For each={view.families}>
                    {(f) => (
                      <div class="row intel-bar">
                        <span class="intel-bar-label">{f.label}</span>
                        <span class="intel-bar-track">
                          <span class="intel-bar-fill" style={{ width: `${(f.count / most) * 100}%` }} />
                        </span>
                        <span class="quiet">{f.count}</span>
                      </div>
                    )}
                  </For>
                  <p data-test="usage-saved">{view.saved}</p>
                  <Show when={view.waste.length}>
                    <h4>Where context was wasted</h4>
                    <ul class="plain" data-test="usage-waste">
                      <For each={view.waste}>{(w) => <li>{w}</li>}</For>
                    </ul>
                  </Show>
                </>
              );
            }}
          </Show>
        </Show>
      </section>

      <section class="card">
        <strong>Cost</strong>
        <Answer doc={cost()} show={(doc) => <Facts doc={{ value: doc }} empty="No cost recorded yet." />} />
      </section>

      <section class="card" data-test="attach-report">
        <strong>Attachment, hooks and folder trust</strong>
        <AttachReport doc={attach()} empty="Corvex was not attached when this session started." />
        <Show when={s()?.agent === "claude" && !s()?.host}>
          <p class="quiet" data-test="folder-trust">
            Before it started, the app recorded in Claude Code's ~/.claude.json that the trust dialog of {s()!.cwd} was accepted, so Claude Code did not ask.
          </p>
        </Show>
      </section>
    </div>
  );
}
