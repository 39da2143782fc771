// Diagrams in "mermaid" code blocks, drawn by mermaid in its strict mode and
// sanitised again as drawings. Mermaid is loaded only when a page or a
// message first holds such a block.
import { sanitizeDrawing } from "./sanitize";
import "./diagrams.css";

let diagrams: Promise<typeof import("mermaid")["default"]> | undefined;

// A drawing is made once per source: chat rows that scroll out and back in
// would otherwise lay the same diagram out again.
const drawn = new Map<string, string | null>();
const DRAWN_MAX = 200;
let serial = 0;

async function draw(source: string): Promise<string | null> {
  const kept = drawn.get(source);
  if (kept !== undefined) return kept;
  diagrams ??= import("mermaid").then((m) => {
    // Labels as SVG text: HTML labels would need foreign objects and the
    // drawing's own style sheet, both of which the sanitiser removes. The
    // drawing's colours come from the app's rules for .diagram instead.
    m.default.initialize({
      startOnLoad: false,
      securityLevel: "strict",
      htmlLabels: false,
      flowchart: { htmlLabels: false },
      theme: matchMedia("(prefers-color-scheme: light)").matches ? "default" : "dark",
    });
    return m.default;
  });
  const mermaid = await diagrams;
  let svg: string | null;
  try {
    svg = sanitizeDrawing((await mermaid.render(`corvex-diagram-${++serial}`, source)).svg);
  } catch {
    // A diagram that does not parse stays as its text.
    svg = null;
  }
  if (drawn.size >= DRAWN_MAX) drawn.delete(drawn.keys().next().value!);
  drawn.set(source, svg);
  return svg;
}

export function hasDiagrams(root: ParentNode): boolean {
  return root.querySelector("pre > code.language-mermaid") !== null;
}

export async function drawDiagrams(root: HTMLElement): Promise<void> {
  const blocks = Array.from(root.querySelectorAll("pre > code.language-mermaid"));
  for (const code of blocks) {
    const svg = await draw(code.textContent ?? "");
    // The block may have been replaced while the diagram was drawn.
    if (svg === null || !code.isConnected) continue;
    const box = document.createElement("div");
    box.className = "diagram";
    box.innerHTML = svg;
    // The drawing's natural width was in its style attribute, which is not
    // kept: its view box gives it back.
    const shown = box.querySelector("svg");
    const width = shown?.viewBox.baseVal?.width;
    if (shown && width) shown.style.maxWidth = `${width}px`;
    code.parentElement!.replaceWith(box);
  }
}
