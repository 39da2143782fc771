// Shown in Settings › Agents & models: which model the Orchestrator's Claude
// Code conversations run on, and where it comes from (Claude Code's own
// access here, or a model from Corvex paid from the team's balance). The
// same choice the Orchestrator's view keeps with its rules.
import { Show, createResource } from "solid-js";
import { orch, readOfferedModel, setModelSource, setRules } from "./store";

export function OrchestratorModel() {
  const [offered] = createResource(readOfferedModel);
  const fromCorvex = () => orch.rules.modelSource === "corvex";
  return (
    <section data-test="orchestrator-model">
      <h3>The Orchestrator's model</h3>
      <p class="quiet">Its Claude Code conversations start on this model. One already running keeps the model it started with until it is restarted.</p>
      <label class="row">
        <input type="radio" name="orch-model-source" checked={!fromCorvex()} onChange={() => setModelSource(false)} data-test="orch-source-own" />
        <span>Claude Code's own access on this computer (your sign-in or API key)</span>
      </label>
      <label class="row">
        <input type="radio" name="orch-model-source" checked={fromCorvex()} onChange={() => setModelSource(true)} data-test="orch-source-corvex" />
        <span>A model from Corvex, paid from your team's balance</span>
      </label>
      <label class="row">
        <span class="quiet">Model</span>
        <input
          value={orch.rules.model ?? ""}
          onChange={(e) => setRules({ model: e.currentTarget.value.trim() || undefined })}
          placeholder={offered() || "the default model"}
          aria-label="The Orchestrator's model"
          data-test="orch-model"
        />
      </label>
      <Show when={fromCorvex()}>
        <p class="quiet" data-test="orch-source-note">
          Corvex serves the model only to conversations on this computer, and only while its model gateway is on. When it cannot, the conversation does not start and says why; choose Claude Code's own access here to go on.
        </p>
      </Show>
    </section>
  );
}
