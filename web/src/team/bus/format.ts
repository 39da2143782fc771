// How the bus view writes out what the companion sent: any value as text,
// a time stamp as this computer's time of day.
export function text(v: unknown): string {
  if (typeof v === "string") return v;
  if (v === null || v === undefined) return "";
  return JSON.stringify(v);
}

export function when(v: unknown): string {
  if (typeof v !== "string") return "";
  const t = Date.parse(v);
  return Number.isFinite(t) ? new Date(t).toLocaleTimeString() : v;
}
