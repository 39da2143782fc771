// Texts cut for showing or sending. A cut by UTF-16 units can split a
// surrogate pair (an emoji, many CJK characters): half of one is not text,
// the native side refuses a call that holds it, and a page shows it as a
// replacement mark. Every cut of a shown or sent text goes through here and
// counts code points instead.

// The first `n` code points of `text` (a lone surrogate already in it counts
// as one).
export function firstChars(text: string, n: number): string {
  if (text.length <= n) return text;
  let at = 0;
  for (let k = 0; k < n && at < text.length; k++) {
    const unit = text.charCodeAt(at);
    const pair = unit >= 0xd800 && unit <= 0xdbff && (text.charCodeAt(at + 1) & 0xfc00) === 0xdc00;
    at += pair ? 2 : 1;
  }
  return text.slice(0, at);
}

// `text` when it has at most `max` code points; otherwise as many of its
// first ones as leave room for `mark`, then `mark`, `max` in all.
export function clip(text: string, max: number, mark = "…"): string {
  if (firstChars(text, max).length === text.length) return text;
  return firstChars(text, Math.max(0, max - [...mark].length)) + mark;
}
