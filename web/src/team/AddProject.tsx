// Adds a project folder to the team's pages by hand, for a project that has
// no session open yet.
import { Show, createSignal } from "solid-js";
import { addProject } from "./places";

export function AddProject() {
  const [open, setOpen] = createSignal(false);
  const [root, setRoot] = createSignal("");
  const add = () => {
    if (!root().trim()) return;
    addProject(root());
    setRoot("");
    setOpen(false);
  };
  return (
    <Show when={open()} fallback={<button class="ghost" onClick={() => setOpen(true)}>Add a project…</button>}>
      <span class="row">
        <input
          value={root()}
          onInput={(e) => setRoot(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") add();
            if (e.key === "Escape") setOpen(false);
          }}
          placeholder="/path/to/project"
          aria-label="Project folder"
          ref={(el) => queueMicrotask(() => el.focus())}
        />
        <button onClick={add}>Add</button>
      </span>
    </Show>
  );
}
