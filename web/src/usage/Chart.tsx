// A chart drawn by uPlot, loaded with the first chart shown (it is not part
// of the first frame's script). Lines over time or bars by category.
import { Show, createEffect, createSignal, onCleanup, onMount } from "solid-js";
import type uPlot from "uplot";
// The chart's own few rules come with the page; its script comes later.
import "uplot/dist/uPlot.min.css";
import { compact, dayLabel, type Columns } from "./chart";

type UPlotCtor = typeof uPlot;
let loading: Promise<UPlotCtor> | null = null;

// uPlot formats numbers and dates with the page's language when it loads.
// Under a C locale the engine reports "C", which Intl refuses; the charts
// then speak English rather than not drawing at all.
function usableLanguage(): void {
  try {
    new Intl.NumberFormat(navigator.language);
  } catch {
    for (const target of [navigator, Object.getPrototypeOf(navigator) as object]) {
      try {
        Object.defineProperty(target, "language", { get: () => "en-US", configurable: true });
        if (navigator.language === "en-US") return;
      } catch {
        // Try the next place the language can be given.
      }
    }
  }
}

function loadUPlot(): Promise<UPlotCtor> {
  usableLanguage();
  loading ??= import("uplot").then((m) => m.default);
  return loading;
}

const COLOURS = ["#5b9cff", "#4cc38a", "#f5b44a", "#ff6b6b", "#b48cff", "#3fc6c6", "#8b93a1"];

function cssVar(name: string, fallback: string): string {
  if (typeof getComputedStyle === "undefined") return fallback;
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;
}

export interface ChartProps {
  title: string;
  // time: x in seconds since 1970; bars: x is 0..n-1 with `labels`
  kind: "time" | "bars";
  columns: Columns;
  labels?: string[];
  height?: number;
  testid?: string;
  // How the values read on the axis and in the legend (default: compact counts).
  format?: (n: number) => string;
}

export function Chart(props: ChartProps) {
  let box!: HTMLDivElement;
  let plot: uPlot | null = null;
  const [error, setError] = createSignal("");
  const [ready, setReady] = createSignal<UPlotCtor | null>(null);
  onMount(() => {
    // A function given to a setter is an updater: the constructor goes in wrapped.
    Promise.resolve().then(loadUPlot).then((U) => setReady(() => U), (e: unknown) => setError(e instanceof Error ? e.message : String(e)));
  });
  const width = () => Math.max(240, box?.clientWidth || 480);
  createEffect(() => {
    const U = ready();
    const format = props.format ?? compact;
    const cols = props.columns;
    if (!U) return;
    plot?.destroy();
    plot = null;
    if (!cols.x.length || !cols.series.length) return;
    const axis = cssVar("--text-quiet", "#8b93a1");
    const grid = cssVar("--line", "#2c313b");
    const labels = props.labels ?? [];
    const bars = props.kind === "bars";
    const opts: uPlot.Options = {
      width: width(),
      height: props.height ?? 200,
      scales: { x: { time: !bars, ...(bars ? { range: [-0.5, cols.x.length - 0.5] as [number, number] } : {}) } },
      axes: [
        {
          stroke: axis,
          grid: { stroke: grid, width: 1 },
          ...(bars
            ? { values: (_u: uPlot, ticks: number[]) => ticks.map((t) => labels[Math.round(t)] ?? ""), splits: () => cols.x }
            : cols.x.length <= 16
              ? { values: (_u: uPlot, ticks: number[]) => ticks.map(dayLabel), splits: () => cols.x }
              : {}),
        },
        { stroke: axis, grid: { stroke: grid, width: 1 }, values: (_u: uPlot, ticks: number[]) => ticks.map(format), size: 56 },
      ],
      legend: { show: cols.series.length > 1 || !bars },
      series: [
        bars ? { value: (_u: uPlot, v: number) => labels[Math.round(v)] ?? "" } : {},
        ...cols.series.map((s, i) => ({
          label: s.label,
          value: (_u: uPlot, v: number | null) => (v === null || v === undefined ? "—" : format(v)),
          stroke: COLOURS[i % COLOURS.length]!,
          width: 2,
          ...(bars ? { fill: COLOURS[i % COLOURS.length]! + "aa", paths: U.paths.bars!({ size: [0.6, 64] }), points: { show: false } } : { points: { show: cols.x.length < 40 } }),
        })),
      ],
    };
    try {
      plot = new U(opts, [cols.x, ...cols.series.map((s) => s.values)] as uPlot.AlignedData, box);
      setError("");
    } catch (e) {
      setError(`The chart could not be drawn: ${e instanceof Error ? e.message : String(e)}`);
    }
  });
  const resize = () => plot?.setSize({ width: width(), height: props.height ?? 200 });
  onMount(() => {
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(resize) : null;
    ro?.observe(box);
    onCleanup(() => ro?.disconnect());
  });
  onCleanup(() => plot?.destroy());
  return (
    <figure class="chart" data-testid={props.testid} data-state={error() ? "error" : ready() ? "ready" : "loading"}>
      <figcaption>{props.title}</figcaption>
      <Show when={!props.columns.x.length}>
        <p class="quiet small">Nothing to draw yet.</p>
      </Show>
      <Show when={error()}>
        <p class="error">{error()}</p>
      </Show>
      <div class="chart-box" ref={box} />
    </figure>
  );
}
