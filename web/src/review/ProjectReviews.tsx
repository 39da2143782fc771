// The open reviews of a project: every session that worked in the folder's
// worktree and has turns with changes of its own.
import { For, Show, createResource } from "solid-js";
import { sentenceOf } from "../bridge";
import { sessionById } from "../state/sessions";
import { openTab, type TabProps } from "../state/workbench";
import { turnCounts } from "./model";
import { readProjectReviews } from "./store";
import { counted } from "../ui/count";

export function ProjectReviews(props: TabProps<"reviews">) {
  const cwd = () => props.tab.data?.cwd ?? "";
  const host = () => props.tab.data?.host;
  const [list, { refetch }] = createResource(cwd, (c) => readProjectReviews(c, host()));
  return (
    <div class="checkpoints">
      <header class="review-head">
        <strong>Reviews in {cwd()}</strong>
        <span class="grow" />
        <button class="ghost" onClick={() => void refetch()}>
          Refresh
        </button>
      </header>
      <Show when={list.error}>
        <p class="pad error">{sentenceOf(list.error)}</p>
      </Show>
      <ul class="review-files wide">
        <For each={list()} fallback={<li class="quiet pad">{list.loading ? "Reading…" : "No session has changes to review here."}</li>}>
          {(r) => {
            const kept = r.turns.filter((t) => t.files);
            const title = sessionById(r.id)?.title ?? r.id;
            return (
              <li
                class="file"
                onClick={() => openTab({ key: `review:${r.id}`, kind: "review", title: `Review: ${title}`, sessionId: r.id, data: { sessionId: r.id, cwd: r.root, host: r.host } })}
              >
                <span>{title}</span>
                <span class="grow" />
                <span class="quiet">
                  {counted(kept.length, "turn")} · {kept.length ? turnCounts(kept[kept.length - 1]!) : ""}
                </span>
              </li>
            );
          }}
        </For>
      </ul>
    </div>
  );
}
