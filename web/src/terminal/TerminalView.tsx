// A terminal session's tab: a thin bar (agent, folder, state) over its
// xterm. The xterm is made when the tab is first shown, written only while
// shown, and parked when too many live at once.
import { OverlapCards } from "../ui/OverlapCards";
import { Show, createEffect, createSignal, onCleanup, onMount } from "solid-js";
import type { TabProps } from "../state/workbench";
import { workbench } from "../state/workbench";
import { needsOf } from "../state/needs";
import { sessionById, sessionControl } from "../state/sessions";
import { toast } from "../state/toasts";
import { fitTerminal, focusTerminal, linkHover, mountTerminal, showTerminal } from "./terminals";
import { LinkStatus } from "./LinkStatus";

export function TerminalView(props: TabProps<"terminal">) {
  const id = () => props.tab.sessionId ?? props.tab.key;
  const session = () => sessionById(id());
  const shown = () => workbench.active[props.tab.pane ?? 0] === props.tab.key;
  const focused = () => shown() && workbench.focusedPane === (props.tab.pane ?? 0);
  const [busy, setBusy] = createSignal(false);
  let box!: HTMLDivElement;

  onMount(() => {
    mountTerminal(id(), box);
    const watch = new ResizeObserver(() => fitTerminal(id()));
    watch.observe(box);
    onCleanup(() => {
      watch.disconnect();
      showTerminal(id(), false);
      mountTerminal(id(), null);
    });
  });
  createEffect(() => showTerminal(id(), shown(), focused()));

  const ended = () => {
    const s = session();
    return s && (s.state === "ended" || s.state === "failed" || s.detached === true);
  };
  const restart = async () => {
    const control = sessionControl();
    if (!control || busy()) return;
    setBusy(true);
    try {
      await control.restart(id());
      focusTerminal(id());
    } catch (error) {
      toast.error(error);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="term-tab" data-testid={`terminal-${id()}`}>
      <div class="term-bar">
        <span class={`dot ${session()?.state ?? "ended"}`} aria-hidden="true" />
        <span class="term-agent">{String(session()?.termAgent ?? session()?.agent ?? "")}</span>
        <span class="quiet term-cwd" title={session()?.cwd}>
          {session()?.host ? `${session()!.host}: ` : ""}
          {session()?.cwd}
        </span>
        <span class="grow" />
        <Show when={needsOf(id()).length > 0} fallback={<span class="quiet">{stateText(session()?.state, session()?.detached === true)}</span>}>
          <span class="needs-mark" title={needsOf(id())[0]?.detail}>
            needs you
          </span>
        </Show>
      </div>
      <Show when={ended()}>
        <div class="term-ended" role="status">
          <span>{endedText(session()?.exitReason as string | undefined, session()?.detached === true)}</span>
          <button class="primary" disabled={busy()} onClick={() => void restart()}>
            {session()?.detached ? "Attach again" : "Restart"}
          </button>
        </div>
      </Show>
      <div class="term-cards">
        <OverlapCards sessionId={id()} />
      </div>
      <div class="term-box" ref={box} />
      <Show when={linkHover[id()]}>{(target) => <LinkStatus target={target()} />}</Show>
    </div>
  );
}

export function stateText(state: string | undefined, detached = false): string {
  if (detached) return "detached";
  switch (state) {
    case "starting":
      return "starting…";
    case "working":
      return "working";
    case "idle":
      return "idle";
    case "done":
      return "done";
    case "failed":
      return "failed";
    default:
      return "ended";
  }
}

function endedText(reason: string | undefined, detached: boolean): string {
  if (detached) return "Detached: the session keeps running on its host.";
  if (!reason) return "The process ended.";
  return /[.!?]$/.test(reason) ? reason : `The process ended: ${reason}`;
}
