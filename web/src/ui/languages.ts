// A file's language mode by its extension, each loaded the first time a file
// of that kind opens.
import type { Extension } from "@codemirror/state";

export async function language(path: string): Promise<Extension[]> {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  switch (ext) {
    case "ts":
    case "tsx":
    case "js":
    case "jsx":
    case "mjs":
    case "cjs":
      return [(await import("@codemirror/lang-javascript")).javascript({ typescript: ext.startsWith("ts"), jsx: ext.endsWith("x") })];
    case "rs":
      return [(await import("@codemirror/lang-rust")).rust()];
    case "py":
      return [(await import("@codemirror/lang-python")).python()];
    case "json":
      return [(await import("@codemirror/lang-json")).json()];
    case "md":
      return [(await import("@codemirror/lang-markdown")).markdown()];
    case "css":
      return [(await import("@codemirror/lang-css")).css()];
    case "html":
      return [(await import("@codemirror/lang-html")).html()];
    case "c":
    case "h":
    case "cc":
    case "cpp":
    case "hpp":
      return [(await import("@codemirror/lang-cpp")).cpp()];
    case "yml":
    case "yaml":
      return [(await import("@codemirror/lang-yaml")).yaml()];
    default:
      return [];
  }
}

