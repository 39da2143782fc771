// Two panes side by side (or one above the other) with a divider the person
// drags; the share is kept by the caller so layouts can be saved.
import { type JSX, createSignal } from "solid-js";

export interface SplitPaneProps {
  direction?: "row" | "column";
  share?: number; // 0..1, the first pane's part
  min?: number; // px
  onShare?: (share: number) => void;
  first: JSX.Element;
  second: JSX.Element;
}

export function SplitPane(props: SplitPaneProps) {
  let box!: HTMLDivElement;
  const [share, setShare] = createSignal(props.share ?? 0.5);
  const row = () => (props.direction ?? "row") === "row";
  const start = (e: PointerEvent) => {
    e.preventDefault();
    const target = e.currentTarget as HTMLElement;
    target.setPointerCapture(e.pointerId);
    const move = (m: PointerEvent) => {
      const r = box.getBoundingClientRect();
      const size = row() ? r.width : r.height;
      const at = row() ? m.clientX - r.left : m.clientY - r.top;
      const min = props.min ?? 120;
      const next = Math.min(Math.max(at, min), size - min) / size;
      if (Number.isFinite(next)) setShare(next);
    };
    const up = () => {
      target.removeEventListener("pointermove", move);
      target.removeEventListener("pointerup", up);
      props.onShare?.(share());
    };
    target.addEventListener("pointermove", move);
    target.addEventListener("pointerup", up);
  };
  return (
    <div ref={box} class="split" style={{ "flex-direction": row() ? "row" : "column" }}>
      <div class="split-pane" style={{ flex: `${share()} 1 0` }}>
        {props.first}
      </div>
      <div
        class={`split-bar ${row() ? "vertical" : "horizontal"}`}
        role="separator"
        aria-orientation={row() ? "vertical" : "horizontal"}
        onPointerDown={start}
      />
      <div class="split-pane" style={{ flex: `${1 - share()} 1 0` }}>
        {props.second}
      </div>
    </div>
  );
}
