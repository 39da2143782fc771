// Answer pages: whole HTML documents and SVG drawings that an agent gives in
// its answer, shown in a frame of their own and saved as files.
import { invoke } from "../bridge";

export interface AnswerPage {
  kind: "html" | "svg";
  text: string;
  title: string;
}

const FENCED = /^ {0,3}(`{3,}|~{3,})[ \t]*([\w+-]*)[^\n]*\n([\s\S]*?)\n {0,3}\1[ \t]*$/gm;

// One whole SVG drawing, by the rule the native side saves .svg files by:
// an optional byte order mark and XML declaration, then one svg element
// that ends the text.
export function isSvg(text: string): boolean {
  let t = text.replace(/^\uFEFF/, "").trimStart();
  if (t.startsWith("<?xml")) {
    const next = t[5];
    if (!(next !== undefined && /[\t\n\f\r ]/.test(next)) && !t.startsWith("<?xml?>")) return false;
    const end = t.indexOf("?>", 5);
    if (end < 0) return false;
    t = t.slice(end + 2).trimStart();
  }
  if (!/^<svg[\t\n\f\r />]/.test(t)) return false;
  t = t.trimEnd();
  if (t.includes("<?")) return false;
  const close = t.lastIndexOf("</svg>");
  if (close >= 0) return close + 6 === t.length;
  return t.length > 1 && t.indexOf(">") === t.length - 1 && t.endsWith("/>");
}

// A whole HTML document, not a snippet: a snippet is shown as code only.
export function isHtmlDocument(text: string): boolean {
  const t = text.trimStart().slice(0, 512).toLowerCase();
  return (t.startsWith("<!doctype html") || t.startsWith("<html")) && /<\/html>\s*$/i.test(text);
}

function titleOf(kind: "html" | "svg", text: string): string {
  const m = /<title[^>]*>([^<]{1,120})<\/title>/i.exec(text);
  const t = m?.[1]?.replace(/\s+/g, " ").trim();
  return t || (kind === "html" ? "Answer page" : "Drawing");
}

// The pages an answer holds, in order: fenced blocks that are a whole
// document or a whole drawing.
export function answerPages(markdown: string): AnswerPage[] {
  const pages: AnswerPage[] = [];
  for (const m of markdown.matchAll(FENCED)) {
    const lang = (m[2] ?? "").toLowerCase();
    const body = m[3] ?? "";
    if ((lang === "html" || lang === "htm") && isHtmlDocument(body)) pages.push({ kind: "html", text: body, title: titleOf("html", body) });
    else if ((lang === "svg" || lang === "xml" || lang === "html") && isSvg(body)) pages.push({ kind: "svg", text: body, title: titleOf("svg", body) });
  }
  return pages;
}

// The file a page is offered to be saved as: beside the session's work, named
// after its title.
export function savePath(folder: string, page: AnswerPage): string {
  const slug =
    page.title
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-+|-+$/g, "")
      .slice(0, 60) || "answer-page";
  return `${folder.replace(/\/+$/, "")}/${slug}.${page.kind === "svg" ? "svg" : "html"}`;
}

// A drawing shown in a frame becomes a tiny document of its own.
export function frameDocument(page: AnswerPage): string {
  return page.kind === "html" ? page.text : `<!doctype html><html><body style="margin:0;display:grid;place-items:center">${page.text}</body></html>`;
}

export const saveAnswerPage = (path: string, text: string) => invoke("answer_page_save", { path, text });
