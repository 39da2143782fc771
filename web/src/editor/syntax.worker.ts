// Parses a large file off the page's thread and answers its syntax tree as
// flat arrays (see flatTree), which the page turns back into a tree.
import { parser } from "@lezer/javascript";
import { flatTree } from "./flatTree";

// By the editor's language names: the same grammar as the page's, so node
// types are the same numbers on both sides.
const parsers: Record<string, typeof parser> = {
  javascript: parser,
  typescript: parser.configure({ dialect: "ts" }),
  jsx: parser.configure({ dialect: "jsx" }),
  tsx: parser.configure({ dialect: "jsx ts" }),
};

self.onmessage = (e: MessageEvent<{ id: number; language: string; text: string }>) => {
  const { id, language, text } = e.data;
  const p = parsers[language];
  if (!p) return (self as unknown as Worker).postMessage({ id, flat: null });
  const flat = flatTree(p.parse(text));
  (self as unknown as Worker).postMessage({ id, flat }, [flat.records.buffer, flat.buffers.buffer]);
};
