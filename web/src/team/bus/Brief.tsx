// Handing a sub-agent its task through the companion: the person says what
// is to be done in which project (with optional files and a budget), and
// the companion's answer is shown as it came.
import { For, Show, createSignal } from "solid-js";
import type { AttachedFile } from "../../state/attachments";
import { packView } from "../briefPack";
import { Files } from "../Files";
import { localRootsByView } from "../places";
import { briefTo, sendBrief, setBriefTo, type BriefAnswer } from "./store";
import { ErrorLine } from "../../ui/ErrorLine";

export function Brief() {
  const local = () => [...new Set([...localRootsByView(), ...(briefTo() ? [briefTo()!] : [])])];
  const cwd = briefTo;
  const setCwd = setBriefTo;
  const [task, setTask] = createSignal("");
  const [budget, setBudget] = createSignal("");
  const [files, setFiles] = createSignal<AttachedFile[]>([]);
  const [answer, setAnswer] = createSignal<BriefAnswer | null>(null);
  const [error, setError] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const folder = () => cwd() ?? local()[0] ?? "";
  const send = async () => {
    setBusy(true);
    setError("");
    setAnswer(null);
    const out = await sendBrief(folder(), task(), files(), budget());
    if (out.ok) {
      setAnswer(out.answer);
      setTask("");
      setFiles([]);
    } else setError(out.error);
    setBusy(false);
  };
  const shown = () => {
    const a = answer();
    return a ? packView(a.pack, a.text) : { text: null, sections: [] };
  };
  return (
    <div class="card brief" data-testid="brief">
      <div class="card-head">
        <strong>Brief a sub-agent</strong>
        <span class="grow" />
        <Show when={local().length > 1}>
          <select value={folder()} onChange={(e) => setCwd(e.currentTarget.value)} aria-label="Project of the brief">
            <For each={local()}>{(r) => <option value={r}>{r.split("/").filter(Boolean).pop() ?? r}</option>}</For>
          </select>
        </Show>
      </div>
      <Show when={folder()} fallback={<p class="quiet">Open a project on this computer to brief its agents.</p>}>
        <textarea rows={3} value={task()} onInput={(e) => setTask(e.currentTarget.value)} placeholder="What the sub-agent is to do" aria-label="Brief task" maxLength={4000} />
        <Files files={files()} setFiles={setFiles} label="Files for the sub-agent" />
        <div class="row">
          <input value={budget()} onInput={(e) => setBudget(e.currentTarget.value)} inputMode="numeric" placeholder="token budget (200–20000)" aria-label="Brief budget" />
          <span class="grow" />
          <button class="primary" onClick={() => void send()} disabled={busy() || !task().trim()}>
            {busy() ? "Briefing…" : "Brief"}
          </button>
        </div>
        <Show when={error()}>
          <ErrorLine sentence={error()} testid="brief-error" />
        </Show>
        <Show when={answer()}>
          {(a) => (
            <div data-testid="brief-answer">
              <p class="quiet small">Corvex answered{a().via === "cli" ? " (through its command line)" : ""}:</p>
              <Show when={shown().text}>
                <pre class="brief-answer">{shown().text}</pre>
              </Show>
              <For each={shown().sections}>
                {(sec) => (
                  <section class="brief-section">
                    <h4>{sec.title}</h4>
                    <ul class="plain small">
                      <For each={sec.lines}>{(l) => <li>{l}</li>}</For>
                    </ul>
                  </section>
                )}
              </For>
            </div>
          )}
        </Show>
      </Show>
    </div>
  );
}
