// Claiming a file, symbol or Work Graph node for a while, so agents leave it
// to the person.
import { For, Show, createSignal } from "solid-js";
import { claimLease } from "./store";

export function Claim(props: { root: string; claimed: () => void }) {
  const [kind, setKind] = createSignal("path");
  const [resource, setResource] = createSignal("");
  const [minutes, setMinutes] = createSignal(30);
  const [said, setSaid] = createSignal<{ tone: "ok-text" | "error"; text: string } | null>(null);
  const [busy, setBusy] = createSignal(false);
  const claim = async () => {
    setBusy(true);
    setSaid(null);
    const out = await claimLease(props.root, kind(), resource(), minutes());
    setSaid({ tone: out.tone, text: out.text });
    if (out.granted) setResource("");
    if (out.answered) props.claimed();
    setBusy(false);
  };
  return (
    <div class="lease-claim" data-testid="lease-claim">
      <input value={resource()} onInput={(e) => setResource(e.currentTarget.value)} onKeyDown={(e) => e.key === "Enter" && resource().trim() && void claim()} placeholder={kind() === "path" ? "Claim a file, e.g. src/login.ts" : kind() === "symbol" ? "Claim a symbol, e.g. LoginForm.submit" : "Claim a Work Graph node by its id"} aria-label="Claim resource" />
      <div class="row">
        <select value={kind()} onChange={(e) => setKind(e.currentTarget.value)} aria-label="What to claim">
          <option value="path">File or folder</option>
          <option value="symbol">Symbol</option>
          <option value="work_graph_node">Work Graph node</option>
        </select>
        <select value={String(minutes())} onChange={(e) => setMinutes(Number(e.currentTarget.value))} aria-label="Claim minutes">
          <For each={[10, 30, 60]}>{(m) => <option value={String(m)}>for {m} min</option>}</For>
        </select>
        <span class="grow" />
        <button onClick={() => void claim()} disabled={busy() || !resource().trim()}>
          Claim
        </button>
      </div>
      <Show when={said()}>{(x) => <p class={`small ${x().tone}`} role="status">{x().text}</p>}</Show>
    </div>
  );
}
