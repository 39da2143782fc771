// Markdown from the companion's pages shown as sanitised HTML; diagrams in
// "mermaid" blocks drawn by mermaid in its strict mode and sanitised again.
// Loaded on demand.
import { marked } from "marked";
import { sanitizeMarkup } from "../ui/sanitize";

export function toHtml(text: string): string {
  return sanitizeMarkup(marked.parse(text, { async: false }) as string);
}

export { drawDiagrams } from "../ui/diagrams";
