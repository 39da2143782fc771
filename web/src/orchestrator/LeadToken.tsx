// Settings › Lead token: the token an outside lead client calls the
// Orchestrator's tools with. Shown once, when made; after that only whether
// one is active.
import { Show, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { ErrorLine } from "../ui/ErrorLine";
import { createLeadToken, readLeadToken, revokeLeadToken } from "./store";

export function LeadTokenSection() {
  const [status, { mutate }] = createResource(readLeadToken);
  const [shown, setShown] = createSignal("");
  const [error, setError] = createSignal("");
  const run = async (f: () => Promise<unknown>) => {
    setError("");
    try {
      await f();
    } catch (e) {
      setError(sentenceOf(e));
    }
  };
  const create = () =>
    run(async () => {
      const { token, ...rest } = await createLeadToken();
      setShown(token);
      mutate(rest);
    });
  const revoke = () =>
    run(async () => {
      mutate(await revokeLeadToken());
      setShown("");
    });
  return (
    <div class="settings-block" data-testid="lead-token">
      <p class="quiet">A lead client (another machine's lead agent) calls the Orchestrator's tools with this token in CORVEX_CLOUD_LEAD.</p>
      <p data-testid="lead-state">{status()?.active ? "A Lead token is active." : "No Lead token."}</p>
      <Show when={shown()}>
        <div class="lead-once">
          <p>Copy it now; it is not shown again:</p>
          <code data-testid="lead-shown">{shown()}</code>
          <button class="small" onClick={() => void navigator.clipboard?.writeText(shown()).catch(() => {})}>Copy</button>
          <button class="small ghost" onClick={() => setShown("")}>Done</button>
        </div>
      </Show>
      <div class="orch-row">
        <button class="small primary" onClick={() => void create()}>{status()?.active ? "Replace the token" : "Create a token"}</button>
        <Show when={status()?.active}>
          <button class="small danger" onClick={() => void revoke()}>Revoke</button>
        </Show>
      </div>
      <Show when={error()}>
        <ErrorLine sentence={error()} />
      </Show>
    </div>
  );
}
