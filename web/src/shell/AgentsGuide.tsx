// The guide for agents as the app writes it: its version, the command that
// prints it, the file it lives in, and the guide itself with a Copy.
import { Show, createResource, createSignal } from "solid-js";
import { openOutsideLink } from "../ui/links";
import { readAgentGuide, revealGuideFile } from "./guide";

export function AgentsGuide() {
  const [help] = createResource(readAgentGuide);
  const [copySay, setCopySay] = createSignal("");
  const reveal = revealGuideFile;
  const copy = async (text: string) => {
    try {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(text);
      setCopySay("The guide is copied.");
    } catch {
      setCopySay("The guide could not be copied here; open its file instead.");
    }
  };
  // Shown as plain text until the renderer is loaded; the markup goes through the page's sanitiser.
  const fill = (el: HTMLDivElement, text: string) => {
    el.textContent = text;
    void import("../chat/markdown").then((md) => {
      el.innerHTML = md.renderMarkdown(text);
    });
  };
  return (
    <Show when={help()} fallback={<p class="quiet">Reading…</p>}>
      {(got) => {
        const h = got();
        if ("failed" in h) return <p class="error">{h.failed}</p>;
        const guide = typeof h.ok.text === "string" ? h.ok.text : "";
        return (
          <div class="agents-guide" data-testid="agents-guide">
            <p class="quiet" data-testid="agents-guide-version">
              {typeof h.ok.version === "string" && h.ok.version ? `Written by Corvex Code ${h.ok.version}, at every start.` : "Written by the app at every start."}
            </p>
            <h2>The command</h2>
            <pre class="cmd">{h.ok.command}</pre>
            <h2>The file</h2>
            <Show when={h.ok.path} fallback={<p class="quiet">The guide has not been written to this computer yet.</p>}>
              {(path) => (
                <p>
                  <code>{path()}</code>{" "}
                  <button class="small" onClick={() => void reveal(path())}>
                    Open
                  </button>
                </p>
              )}
            </Show>
            <h2>The guide</h2>
            <Show when={guide} fallback={<p class="quiet">The app gave no guide text.</p>}>
              <div class="row">
                <button class="small" data-testid="agents-guide-copy" onClick={() => void copy(guide)}>
                  Copy the guide
                </button>
                <Show when={copySay()}>
                  <span class="quiet" role="status" data-testid="agents-guide-copied">
                    {copySay()}
                  </span>
                </Show>
              </div>
              <div class="guide-text selectable" data-testid="agents-guide-text" tabindex="0" role="region" aria-label="Guide for agents" ref={(el) => fill(el, guide)} onClick={(e) => openOutsideLink(e, { cwd: "/" })} />
            </Show>
          </div>
        );
      }}
    </Show>
  );
}
