// What a call acts on, field by field: the name, the folder and the host
// each in its own styled field, the words between them the app's own. Runs
// of a name that read as a folder or a host are marked, as hidden
// characters are, so a name cannot pass for the place beside it.
import { For, Show } from "solid-js";
import { HERE, type TargetParts, titlePieces } from "../state/targetParts";
import { Shown } from "./Shown";
import "./targetParts.css";

export function TargetView(props: { parts: TargetParts }) {
  return (
    <span class="target-parts" data-testid="target-parts">
      <Show when={props.parts.title}>
        {(title) => (
          <>
            <span class="target-title" data-testid="target-title">
              <For each={titlePieces(title())}>
                {(p) => (p.suspect ? <span class="shown-mark target-suspect" data-testid="target-suspect"><Shown text={p.text} /></span> : <Shown text={p.text} />)}
              </For>
            </span>
            <span class="target-sep"> — </span>
          </>
        )}
      </Show>
      <span class="target-folder" data-testid="target-folder">
        <Shown text={props.parts.folder} code />
      </span>
      <span class="target-sep"> on </span>
      <span class="target-host" data-testid="target-host">
        {props.parts.host ? <Shown text={props.parts.host} code /> : HERE}
      </span>
    </span>
  );
}
