// An agent's answer as markdown. The text is cut into blocks at blank lines
// outside code fences, and each block is rendered on its own: while an
// answer streams only its last block changes, so only that one is parsed
// again. Everything rendered goes through the app's one sanitiser.
import { marked } from "marked";
import { sanitizeMarkup } from "../ui/sanitize";

export interface Blocks {
  text: string;
  blocks: string[];
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

// Splits `text` into blocks; given the split of a text it extends, only the
// last block of that split is scanned again.
export function splitBlocks(text: string, prev?: Blocks): Blocks {
  let blocks: string[] = [];
  let from = 0;
  if (prev && prev.blocks.length && text.startsWith(prev.text)) {
    blocks = prev.blocks.slice(0, -1);
    from = prev.text.length - prev.blocks[prev.blocks.length - 1]!.length;
  }
  let fence: string | null = null;
  let start = from;
  let at = from;
  while (at <= text.length) {
    let end = text.indexOf("\n", at);
    if (end < 0) end = text.length;
    const line = text.slice(at, end);
    const f = FENCE.exec(line);
    if (f) {
      if (fence === null) fence = f[1]![0]!;
      else if (f[1]![0] === fence) fence = null;
    }
    if (fence === null && line.trim() === "" && end > start && at > start) {
      // A blank line ends the block before it; the blank stays with it so
      // the blocks joined give back the text.
      blocks.push(text.slice(start, Math.min(end + 1, text.length)));
      start = Math.min(end + 1, text.length);
    }
    if (end >= text.length) break;
    at = end + 1;
  }
  if (start < text.length || blocks.length === 0) blocks.push(text.slice(start));
  return { text, blocks };
}

// Blocks come back as rows scroll out and in again: their HTML is kept.
const cache = new Map<string, string>();
const CACHE_MAX = 4000;

export function renderMarkdown(block: string): string {
  const kept = cache.get(block);
  if (kept !== undefined) return kept;
  const html = render(block);
  if (cache.size >= CACHE_MAX) cache.delete(cache.keys().next().value!);
  cache.set(block, html);
  return html;
}

// Parsing is paced: rows that come into view together (opening a long
// conversation, a fast scroll) would otherwise parse all their blocks in one
// task. Within one task at most `budget` ms go to parsing; a block past it
// shows as plain text until a later task has parsed it. A kept block and the
// block being streamed (`now`) are never put off.
export interface Pacer {
  render(block: string, ready: (html: string) => void, now?: boolean): string | null;
}

export function pacer(budget = 8, clock: () => number = () => performance.now(), parse: (block: string) => string = renderMarkdown): Pacer {
  let spent = 0;
  let resetting = false;
  const waiting = new Map<string, ((html: string) => void)[]>();
  let draining = false;
  const charge = (ms: number) => {
    spent += ms;
    if (!resetting) {
      resetting = true;
      setTimeout(() => {
        spent = 0;
        resetting = false;
      }, 0);
    }
  };
  const timed = (block: string) => {
    const t0 = clock();
    const html = parse(block);
    charge(clock() - t0);
    return html;
  };
  const drain = () => {
    draining = false;
    for (const [block, calls] of waiting) {
      if (spent >= budget) break;
      waiting.delete(block);
      const html = timed(block);
      for (const c of calls) c(html);
    }
    if (waiting.size && !draining) {
      draining = true;
      setTimeout(drain, 0);
    }
  };
  return {
    render(block, ready, now = false) {
      const kept = cache.get(block);
      if (kept !== undefined) return kept;
      if (now || spent < budget) return timed(block);
      const calls = waiting.get(block);
      if (calls) calls.push(ready);
      else waiting.set(block, [ready]);
      if (!draining) {
        draining = true;
        setTimeout(drain, 0);
      }
      return null;
    },
  };
}

export const paced = pacer();

// The blocks of rows just beyond those made, parsed in short tasks while the
// page waits for its next frame: scrolling through a long conversation's
// history brings in rows never shown, each parsed in the frame it came in;
// with their HTML kept ahead they cost what rows shown before do. Each call
// says what is near the view now and replaces what an earlier one asked.
const AHEAD_SLICE_MS = 3;
let ahead: string[] = [];
let aheadTimer: ReturnType<typeof setTimeout> | undefined;

export function parseAhead(blocks: readonly string[], clock: () => number = () => performance.now()): void {
  ahead = blocks.filter((b) => !cache.has(b));
  if (aheadTimer !== undefined || ahead.length === 0) return;
  const drain = () => {
    aheadTimer = undefined;
    const t0 = clock();
    let i = 0;
    for (; i < ahead.length && clock() - t0 < AHEAD_SLICE_MS; i++) renderMarkdown(ahead[i]!);
    ahead = ahead.slice(i);
    if (ahead.length) aheadTimer = setTimeout(drain, 0);
  };
  aheadTimer = setTimeout(drain, 0);
}

export function isParsed(block: string): boolean {
  return cache.has(block);
}

function render(block: string): string {
  // Links never open inside the page: the view sends them to open_link.
  return sanitizeMarkup(marked.parse(block, { async: false, gfm: true, breaks: false }) as string);
}
