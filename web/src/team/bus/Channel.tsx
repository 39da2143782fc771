// The live channel: whether it is live, the calls made to the companion and
// the tool calls' savings per project.
import { For, Show, createResource } from "solid-js";
import { busState } from "../stores";
import { readChannelCalls } from "./store";
import { counted } from "../../ui/count";

export function Channel() {
  const [calls, { refetch }] = createResource(readChannelCalls);
  const live = () => busState().channel;
  return (
    <div class="card channel" data-testid="channel-card">
      <div class="card-head">
        <strong>Live channel</strong>
        <span class={live()?.live ? "badge ok" : "badge"}>{live()?.live ? "live" : "not live"}</span>
        <span class="grow" />
        <button class="icon" aria-label="Refresh channel" onClick={() => void refetch()}>
          ↻
        </button>
      </div>
      <Show when={live()?.live}>
        <p class="small quiet">
          {counted(live()!.projects?.length ?? 0, "project stream")}{live()!.version ? ` · Corvex ${live()!.version}` : ""} · {live()!.types.join(", ")}
        </p>
      </Show>
      <Show when={calls()}>
        {(c) => {
          const stats = (c().calls ?? {}) as { seconds?: number; calls?: number; kinds?: { key: string; calls: number; failed: number; avg_ms?: number }[] };
          return (
            <Show when={typeof stats.calls === "number"}>
              <p class="small quiet">
                {counted(stats.calls ?? 0, "call")} to Corvex in {stats.seconds ?? 0} s
              </p>
              <table class="calls small">
                <tbody>
                  <For each={(stats.kinds ?? []).slice(0, 6)}>
                    {(k) => (
                      <tr>
                        <td class="ellipsis">{k.key}</td>
                        <td class="num">{k.calls}</td>
                        <td class={k.failed ? "num error" : "num quiet"}>{k.failed ? `${k.failed} failed` : ""}</td>
                      </tr>
                    )}
                  </For>
                </tbody>
              </table>
            </Show>
          );
        }}
      </Show>
      <For each={Object.entries(busState().tools)}>
        {([root, t]) => (
          <p class="small">
            {root}: {counted(t.count, "tool call")}, {t.tokens_saved} of {t.tokens_original} tokens saved
          </p>
        )}
      </For>
    </div>
  );
}
