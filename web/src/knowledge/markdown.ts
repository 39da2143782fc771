// Markdown from the companion's pages shown as sanitised HTML; diagrams in
// "mermaid" blocks drawn by mermaid in its strict mode and sanitised again.
// Loaded on demand.
import DOMPurify from "dompurify";
import { marked } from "marked";

export function toHtml(text: string): string {
  return DOMPurify.sanitize(marked.parse(text, { async: false }) as string);
}

let diagrams: Promise<typeof import("mermaid")["default"]> | undefined;

export async function drawDiagrams(root: HTMLElement): Promise<void> {
  const blocks = Array.from(root.querySelectorAll("pre > code.language-mermaid"));
  if (!blocks.length) return;
  diagrams ??= import("mermaid").then((m) => {
    m.default.initialize({ startOnLoad: false, securityLevel: "strict", theme: matchMedia("(prefers-color-scheme: light)").matches ? "default" : "dark" });
    return m.default;
  });
  const mermaid = await diagrams;
  let n = 0;
  for (const code of blocks) {
    try {
      const { svg } = await mermaid.render(`corvex-diagram-${Date.now()}-${n++}`, code.textContent ?? "");
      const box = document.createElement("div");
      box.className = "diagram";
      box.innerHTML = DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true } });
      code.parentElement!.replaceWith(box);
    } catch {
      // A diagram that does not parse stays as its text.
    }
  }
}
