// Markdown from the companion's pages shown as sanitised HTML; diagrams in
// "mermaid" blocks drawn by mermaid in its strict mode and sanitised again.
// Loaded on demand.
import { marked } from "marked";
import { sanitizeDrawing, sanitizeMarkup } from "../ui/sanitize";

export function toHtml(text: string): string {
  return sanitizeMarkup(marked.parse(text, { async: false }) as string);
}

let diagrams: Promise<typeof import("mermaid")["default"]> | undefined;

export async function drawDiagrams(root: HTMLElement): Promise<void> {
  const blocks = Array.from(root.querySelectorAll("pre > code.language-mermaid"));
  if (!blocks.length) return;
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
  let n = 0;
  for (const code of blocks) {
    try {
      const { svg } = await mermaid.render(`corvex-diagram-${Date.now()}-${n++}`, code.textContent ?? "");
      const box = document.createElement("div");
      box.className = "diagram";
      box.innerHTML = sanitizeDrawing(svg);
      // The drawing's natural width was in its style attribute, which is not
      // kept: its view box gives it back.
      const drawn = box.querySelector("svg");
      const width = drawn?.viewBox.baseVal?.width;
      if (drawn && width) drawn.style.maxWidth = `${width}px`;
      code.parentElement!.replaceWith(box);
    } catch {
      // A diagram that does not parse stays as its text.
    }
  }
}
