// Posting to agents (with files) or, through the project's vault, to the
// people of the team.
import { For, Show, createResource, createSignal } from "solid-js";
import type { AttachedFile } from "../../state/attachments";
import { postTarget, targetValue, vaultAddress } from "../bus";
import { Files } from "../Files";
import { localRootsByView } from "../places";
import { busState } from "../stores";
import { postMessage, readVaultCard } from "./store";
import { ErrorLine } from "../../ui/ErrorLine";

export function Post() {
  const [to, setTo] = createSignal("");
  const [category, setCategory] = createSignal<"question" | "progress">("question");
  const [message, setMessage] = createSignal("");
  const [error, setError] = createSignal("");
  const [said, setSaid] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [files, setFiles] = createSignal<AttachedFile[]>([]);
  const root = () => localRootsByView()[0];
  // The team's vault of the project in view: where a question or progress note for the people goes.
  const [card] = createResource(root, readVaultCard);
  const address = () => vaultAddress(card() ?? null);
  // A vault's address begins with "#", which no agent's id does.
  const toTeam = () => !!address() && to() === address();
  const send = async () => {
    const body = message().trim();
    if (!body) return;
    setBusy(true);
    setError("");
    setSaid("");
    const out = await postMessage({ body, to: to(), toTeam: toTeam(), address: address(), category: category(), root: root(), files: files() });
    if (!out.ok) setError(out.error);
    else if (out.said !== undefined) {
      setSaid(out.said);
      setMessage("");
    } else {
      setMessage("");
      setFiles([]);
    }
    setBusy(false);
  };
  return (
    <div class="bus-post">
      <div class="row">
        <select value={to()} onChange={(e) => setTo(e.currentTarget.value)} aria-label="To">
          <option value="">Every agent</option>
          <For each={busState().agents.filter((a) => a.agent_id)}>{(a) => <option value={targetValue(a)}>{a.machine ? `${a.agent_id} on ${a.machine}` : a.agent_id}</option>}</For>
          <Show when={address()}>
            <option value={address()!}>Your team ({address()})</option>
          </Show>
        </select>
        <Show when={toTeam()}>
          <select value={category()} onChange={(e) => setCategory(e.currentTarget.value as "question" | "progress")} aria-label="Kind of message">
            <option value="question">Question</option>
            <option value="progress">Progress note</option>
          </select>
        </Show>
        <input
          class="grow"
          value={message()}
          onInput={(e) => setMessage(e.currentTarget.value)}
          onKeyDown={(e) => e.key === "Enter" && void send()}
          placeholder={toTeam() ? (category() === "question" ? "A question for your team (signed, up to 4000 characters)" : "A progress note for your team (signed, up to 300 characters)") : "Message to the agents"}
          aria-label="Message to the agents"
        />
        <button class="primary" onClick={() => void send()} disabled={busy() || !message().trim()}>
          Post
        </button>
      </div>
      {/* Paths on this computer mean nothing to people elsewhere: files go to agents only. */}
      <Show when={!toTeam() && !postTarget(to(), busState().agents, undefined).host}>
        <Files files={files()} setFiles={setFiles} label="Files for the agents" />
      </Show>
      <Show when={said()}>
        <p class="ok-text small" role="status" data-testid="team-post-said">
          {said()}
        </p>
      </Show>
      <Show when={error()}>
        <ErrorLine sentence={error()} testid="post-error" />
      </Show>
    </div>
  );
}
