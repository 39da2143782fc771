// Leases of the project in view, with a claim of its own, the agents'
// diaries and the brief for a sub-agent.
import { For, Show, createResource, createSignal } from "solid-js";
import { diaryLine } from "../bus";
import { localRootsByView } from "../places";
import { busState } from "../stores";
import { Brief } from "./Brief";
import { Claim } from "./Claim";
import { sentenceNow } from "../../ui/ErrorLine";
import { text, when } from "./format";
import { readDiaries, readLeases, releaseLease, type Diary, type Lease } from "./store";

export function Coordination() {
  const local = () => [...new Set(localRootsByView())];
  const [picked, setPicked] = createSignal<string | null>(null);
  const root = () => picked() ?? local()[0];
  // The service answers leases where an old command line cannot: read again once it is live.
  const [leases, { refetch }] = createResource(
    () => (root() ? { r: root()!, live: busState().channel?.live ?? false } : null),
    ({ r }) => readLeases(r),
  );
  const [diaries] = createResource(readDiaries);
  const l = () => leases() ?? { ok: true as const, leases: [] as Lease[] };
  const leaseRows = (): Lease[] => {
    const a = l();
    return a.ok ? a.leases : [];
  };
  const leaseError = (): string => {
    const a = l();
    return a.ok ? "" : a.error;
  };
  const release = async (x: Lease) => {
    if (await releaseLease(x)) void refetch();
  };
  const diaryRows = (): Diary[] => {
    const d = diaries();
    return d?.ok ? d.diaries : [];
  };
  return (
    <div class="coord-grid">
      <div class="card" data-testid="leases">
        <div class="card-head">
          <strong>Leases</strong>
          <span class="grow" />
          <Show when={local().length > 1}>
            <select value={root()} onChange={(e) => setPicked(e.currentTarget.value)} aria-label="Project of the leases">
              <For each={local()}>{(r) => <option value={r}>{r.split("/").filter(Boolean).pop() ?? r}</option>}</For>
            </select>
          </Show>
        </div>
        <Show when={root()} fallback={<p class="quiet">No project open on this computer.</p>}>
          <Show when={l().ok} fallback={<p class="quiet small">{sentenceNow(leaseError(), "bus")}</p>}>
            <ul class="plain">
              <For each={leaseRows()} fallback={<li class="quiet">No file or task is leased.</li>}>
                {(x) => (
                  <li class="lease-row">
                    <div class="row">
                      <span class="badge">{text(x.resource_kind)}</span>
                      <span class="grow ellipsis" title={text(x.path ?? x.resource_ref)}>
                        {text(x.path ?? x.resource_ref)}
                      </span>
                      <button class="ghost" onClick={() => void release(x)}>
                        Release
                      </button>
                    </div>
                    <div class="quiet small">
                      {text(x.owner)}
                      {x.expires_at ? ` · until ${when(x.expires_at)}` : ""}
                    </div>
                  </li>
                )}
              </For>
            </ul>
          </Show>
          {/* Outside the list's own state: a list read that fails once must not
              take the claim's answer and the person's text with it. */}
          <Claim root={root()!} claimed={() => void refetch()} />
        </Show>
      </div>
      <div class="card" data-testid="diaries">
        <div class="card-head">
          <strong>Diaries</strong>
        </div>
        <ul class="plain">
          <For each={diaryRows().slice(0, 12)} fallback={<li class="quiet">No agent diary yet.</li>}>
            {(d) => (
              <li>
                <strong>{diaryLine(d).who}</strong> <span class="quiet small">{when(diaryLine(d).at)}</span>
                <For each={d.entries.slice(0, 3)}>
                  {(e) => (
                    <div class="small diary-entry">
                      <span class="badge">{e.type}</span> <span class="ellipsis">{e.content}</span>
                    </div>
                  )}
                </For>
              </li>
            )}
          </For>
        </ul>
      </div>
      <Brief />
    </div>
  );
}
