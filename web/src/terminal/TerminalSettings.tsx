// Settings › Terminals: whether the focused terminal draws with WebGL.
import { createSignal } from "solid-js";
import { setTerminalWebgl, terminalWebgl } from "./terminals";

export function TerminalSettings() {
  const [on, setOn] = createSignal(terminalWebgl());
  return (
    <div class="settings-page" data-test="terminal-settings">
      <label class="row">
        <input
          type="checkbox"
          data-test="terminal-webgl"
          checked={on()}
          onChange={(e) => {
            setOn(e.currentTarget.checked);
            setTerminalWebgl(e.currentTarget.checked);
          }}
        />
        Draw the focused terminal with WebGL
      </label>
      <p class="quiet">
        One terminal at a time draws with the graphics card; the others, and this one when WebGL is missing or lost, use the
        page's own drawing. Off unless turned on here: where graphics are drawn in software, the page's drawing keeps up better.
      </p>
    </div>
  );
}
