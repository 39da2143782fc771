// A session's context use and how Corvex is attached to it, as a tab beside
// the session: what the context card shows, its cost, and the attach report.
import { Show, createResource } from "solid-js";
import { invoke } from "../bridge";
import { sessionById } from "../state/sessions";
import { activeTab, openTab, type TabProps } from "../state/workbench";
import { toast } from "../state/toasts";
import { Facts } from "./CorvexSection";

const loaded = (run: () => Promise<unknown>) =>
  run().then(
    (value) => ({ value }),
    (e: unknown) => ({ failed: e instanceof Error ? e.message : String(e) }),
  );

export function SessionIntel(props: TabProps) {
  const id = () => String(props.tab.data?.session ?? "");
  const [context, { refetch: again }] = createResource(id, (s) => loaded(() => invoke("context_session", { id: s })));
  const [cost] = createResource(id, (s) => loaded(() => invoke("context_cost", { id: s })));
  const [attach] = createResource(id, (s) => loaded(() => invoke("corvex_attach", { id: s })));
  return (
    <div class="settings-page session-intel" data-test="session-intel">
      <div class="row">
        <strong class="grow">{sessionById(id())?.title ?? id()}</strong>
        <button class="small" onClick={() => void again()}>
          Read again
        </button>
      </div>
      <h3>Context</h3>
      <Facts doc={context()} empty="Corvex has no context record of this session." />
      <h3>Cost</h3>
      <Facts doc={cost()} empty="No cost recorded yet." />
      <h3>Attachment</h3>
      <Show when={attach()}>
        <Facts doc={attach()} empty="Corvex was not attached when this session started." />
      </Show>
    </div>
  );
}

// Opens the tab for the session of the focused tab.
export function openSessionIntel(): void {
  const session = activeTab()?.sessionId;
  if (!session) {
    toast.info("Open a session's tab first.");
    return;
  }
  openTab({ key: `corvex-session:${session}`, kind: "corvex-session", title: `Context · ${sessionById(session)?.title ?? session}`, data: { session } });
}
