// A session's latest turns as pills (files, lines added and removed); each
// opens that turn in the review. Turns that changed nothing are left out.
import { For, Show, createMemo, onMount } from "solid-js";
import { sessionById } from "../state/sessions";
import { loadTurnsOnce, openPoints, openTurn, turnsOf } from "../state/turns";
import "./turnPills.css";

const SHOWN = 6;

export function TurnPills(props: { sessionId: string }) {
  onMount(() => {
    const s = sessionById(props.sessionId);
    void loadTurnsOnce(props.sessionId, { cwd: s?.cwd, ...(s?.host && s.host !== "local" ? { host: s.host } : {}) });
  });
  const shown = createMemo(() => turnsOf(props.sessionId).filter((t) => t.end === null || (t.files ?? 0) + (t.outside ?? 0) > 0).slice(-SHOWN));
  return (
    <Show when={shown().length}>
      {/* A group of buttons: as list items they were no buttons to a screen reader. */}
      <div class="turn-strip" role="group" aria-label="Turns to review" data-testid="turn-pills">
        <span class="quiet">Review:</span>
        <For each={shown()}>
          {(t) => (
            <button
              class="pill turn-pill"
              data-turn={t.n}
              title={t.end === null ? "This turn is still running" : "Review this turn's changes"}
              onClick={() => openTurn(props.sessionId, t.n)}
            >
              <span>Turn {t.n}</span>
              <Show when={t.end !== null} fallback={<span class="quiet">· running</span>}>
                <span class="quiet">
                  · {t.files ?? 0} file{t.files === 1 ? "" : "s"}
                </span>
                <span class="add">+{t.add ?? 0}</span>
                <span class="del">−{t.del ?? 0}</span>
              </Show>
            </button>
          )}
        </For>
        <button class="ghost small" data-testid="open-checkpoints" onClick={() => openPoints(props.sessionId)} title="Go back to before a turn, or fork the conversation there">
          Checkpoints
        </button>
      </div>
    </Show>
  );
}
