// The actions of a task notice on the bus, under its message.
import { For, Show, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import type { BusMessage } from "./bus";
import { decidedLine, noticeOf, type NoticeButton } from "./notice";
import { localRootsByView } from "./places";
import { askTask } from "./stores";
import { decideFromNotice } from "./taskActions";
import { openTasks } from "./TeamSide";

export function BusNotice(props: { message: BusMessage }) {
  const notice = () => noticeOf(props.message);
  const [said, setSaid] = createSignal<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = createSignal(false);
  const root = () => (typeof props.message.project_root === "string" && props.message.project_root ? props.message.project_root : localRootsByView()[0]);
  const host = () => props.message.machine;
  const act = async (b: NoticeButton) => {
    const n = notice()!;
    const cwd = root();
    if (!b.decide) {
      if (cwd) askTask({ root: cwd, ...(host() ? { host: host()! } : {}), number: n.task, local: n.local });
      openTasks();
      return;
    }
    if (!cwd) {
      setSaid({ ok: false, text: "This notice names no project, and none is in view: open the task from the Tasks page." });
      return;
    }
    const accept = b.action === "accept";
    setBusy(true);
    setSaid(null);
    try {
      const a = await decideFromNotice(cwd, n.task, accept, host());
      setSaid(decidedLine(n.task, accept, a));
    } catch (e) {
      setSaid({ ok: false, text: sentenceOf(e) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Show when={notice()}>
      {(n) => (
        <div class="row bus-notice" data-testid="bus-notice">
          <For each={n().buttons}>
            {(b) => (
              <button class={b.action === "accept" ? "primary small" : "small"} onClick={() => void act(b)} disabled={busy()}>
                {b.label}
              </button>
            )}
          </For>
          <Show when={said()}>
            {(s) => (
              <span class={s().ok ? "quiet small" : "error small"} role={s().ok ? "status" : "alert"} data-testid="bus-notice-said">
                {s().text}
              </span>
            )}
          </Show>
        </div>
      )}
    </Show>
  );
}
