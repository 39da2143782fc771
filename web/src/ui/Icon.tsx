// Icons drawn as SVG, for what the embedded fonts have no glyph for: a
// character outside their ranges would fall back to whatever the system has,
// or to a missing-glyph box. The strokes follow the text's colour.
import type { JSX } from "solid-js";

export type IconName = "folder-open";

const PATHS: Record<IconName, string> = {
  // An open folder.
  "folder-open": "M2 4.5h4l1.5 1.5H13v1.5 M2 4.5v8h10.5l1.5-5H4.5L2 12.5",
};

export function isIconName(name: string): name is IconName {
  return Object.hasOwn(PATHS, name);
}

export function Icon(props: { name: IconName; size?: number }): JSX.Element {
  return (
    <svg class="svg-icon" data-icon={props.name} width={props.size ?? 14} height={props.size ?? 14} viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linejoin="round" stroke-linecap="round">
      <path d={PATHS[props.name]} />
    </svg>
  );
}
