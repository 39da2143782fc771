// The cloud link's figures in words: the status card's availability,
// address, capture gate and reading time; a vault's sync counts and its
// problem record (which limit, how far, when to try again); the codes of a
// refused unlink.
import type { SyncState, SyncVault } from "../bridge/commands/cloud";
import type { StatusCard } from "../bridge/commands/cloudCommands";
import { counted } from "../ui/count";


// A wait in seconds as a person says it: "45 s", "2 min", "1 h 5 min".
export function waitWords(seconds: number): string {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min`;
  const h = Math.floor(m / 60);
  return m % 60 ? `${h} h ${m % 60} min` : `${h} h`;
}

// A time in milliseconds since 1970 as a date and time here.
export function readAt(ms: unknown, locale?: string): string | null {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return null;
  return new Date(ms).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
}

// A time Corvex wrote as text (RFC 3339, or a bare date), as the rest of
// the page shows times: in this computer's locale and time zone. Text that
// is no such time is shown as it came.
export function timeWords(text: string, locale?: string): string {
  const t = text.trim();
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(t);
  if (day) {
    // A date alone names a day, not an instant: shown as that day here.
    const d = new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3]));
    return Number.isNaN(d.getTime()) ? text : d.toLocaleDateString(locale, { dateStyle: "medium" });
  }
  if (!/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/.test(t)) return text;
  const ms = Date.parse(t);
  return Number.isNaN(ms) ? text : new Date(ms).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
}

// What the card says beyond the team and the account, each as a line.
export function cardLines(c: StatusCard, locale?: string): { label: string; text: string }[] {
  const out: { label: string; text: string }[] = [];
  if (c.ok) out.push({ label: "Cloud", text: c.available ? "available" : "not available from this computer now" });
  const address = typeof c.web_url === "string" && c.web_url ? c.web_url : typeof c.cloud_url === "string" && c.cloud_url ? c.cloud_url : null;
  if (address) out.push({ label: "Address", text: address });
  const cap = c.capture as { considered?: unknown; captured?: unknown; rejected?: unknown } | null | undefined;
  if (cap && typeof cap === "object") {
    const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
    // Rejections come by reason, each with its count.
    const reasons = cap.rejected && typeof cap.rejected === "object" ? Object.entries(cap.rejected as Record<string, unknown>).map(([r, c]) => [r, n(c)] as const) : [];
    const rejected = reasons.reduce((sum, [, c]) => sum + c, 0);
    const why = reasons.length ? ` (${reasons.map(([r, c]) => `${r} ${c}`).join(", ")})` : "";
    out.push({
      label: "Knowledge capture",
      text: `${counted(n(cap.considered), "item")} considered: ${n(cap.captured)} captured, ${rejected} rejected${why}`,
    });
  }
  const at = readAt(c.checked_at, locale);
  if (at) out.push({ label: "Read", text: at });
  return out;
}

// The problem record of a vault in words: which limit was hit, how far,
// and when the companion tries again.
export function problemWords(p: NonNullable<SyncVault["problem"]>, error: string | null, locale?: string): string {
  const figure = (v: number | string | null) => (typeof v === "number" || v ? v : null);
  const used = figure(p.used);
  const limit = figure(p.limit);
  const resource = p.resource ? ` (${p.resource})` : "";
  const reset = p.reset_at || null;
  const retry = typeof p.retry_after_s === "number" ? p.retry_after_s : null;
  const amount = used !== null && limit !== null ? `: ${used} of ${limit} used` : limit !== null ? `: the limit is ${limit}` : "";
  let text: string;
  switch (p.code) {
    case "storage_quota_exceeded":
      text = `The team's storage is full${resource}${amount}.`;
      break;
    case "quota_exceeded":
      text = `The team's quota for this month is used up${resource}${amount}.`;
      break;
    case "upload_rate_limited":
      text = `The cloud takes no more uploads for now${resource}${amount}.`;
      break;
    case "rate_limited":
      text = `The cloud is limiting how often this computer may ask${resource}${amount}.`;
      break;
    default: {
      const reason = typeof p.reason === "string" && p.reason ? p.reason : error;
      text = reason ? `Sync failed: ${reason.replace(/\.$/, "")}.` : "Sync failed for a reason Corvex did not give.";
    }
  }
  if (p.code !== "other" && typeof p.reason === "string" && p.reason) text += ` ${p.reason.replace(/\.?$/, ".")}`;
  if (retry !== null) text += ` It tries again in ${waitWords(retry)}.`;
  else if (reset) text += ` It resets ${timeWords(reset, locale)}.`;
  if (p.next_step === "wait") text += " Nothing needs doing but waiting.";
  return text;
}

// One vault's sync, in words: its problem first, then its counts and times.
export function vaultWords(v: SyncVault, locale?: string): string[] {
  const out: string[] = [];
  if (v.needs_login) out.push("Sign in again: the team's cloud no longer takes this computer's sync.");
  if (v.problem) out.push(problemWords(v.problem, v.error, locale));
  else if (v.error) out.push(`Sync failed: ${v.error.replace(/\.$/, "")}.`);
  if (v.parked) out.push("Sync of this vault is parked.");
  const counts = [
    v.pending ? `${counted(v.pending, "change")} ${v.pending === 1 ? "waits" : "wait"} to sync` : "",
    v.failures ? `${counted(v.failures, "failed attempt")}` : "",
    v.rejected ? `${counted(v.rejected, "item")} rejected by the cloud` : "",
  ].filter(Boolean);
  if (counts.length) out.push(`${counts.join(", ")}.`.replace(/^./, (c) => c.toUpperCase()));
  if (v.last_sync_at) out.push(`Last sync ${timeWords(v.last_sync_at, locale)}.`);
  if (v.last_ok_at) out.push(`Last in step ${timeWords(v.last_ok_at, locale)}.`);
  if (v.next_attempt_at) out.push(`Next attempt ${timeWords(v.next_attempt_at, locale)}.`);
  return out;
}

// Whether the sync could not be read, or was refused: said on every card.
export function syncUnread(s: SyncState | undefined): boolean {
  return !!s && (!s.ok || (!s.available && (!!s.error || (!!s.code && s.code !== "not_offered"))));
}

// The sync as a whole: whether it runs, how often, and its last pass.
export function syncSummary(s: SyncState | undefined, locale?: string): string | null {
  if (!s) return null;
  if (!s.ok) return s.error ? `The sync state could not be read: ${s.error.replace(/\.$/, "")}.` : null;
  if (!s.available) {
    if (typeof s.error === "string" && s.error) return s.error;
    // Refused with a code and no sentence of its own.
    if (s.code === "not_connected") return "The sync cannot be read: this computer is not signed in to the team's cloud. Sign in below.";
    if (s.code && s.code !== "not_offered") return "Corvex refused to report its sync. Refresh to ask again.";
    return "This Corvex does not report its sync.";
  }
  const parts: string[] = [];
  if (s.running === true) parts.push(s.interval_s !== null ? `Sync runs every ${waitWords(s.interval_s)}` : "Sync runs");
  else if (s.running === false) parts.push("Sync is not running");
  if (s.last_pass_at) parts.push(`its last pass was at ${timeWords(s.last_pass_at, locale)}`);
  return parts.length ? `${parts.join("; ")}.` : null;
}

// A refused or unconfirmed unlink in words.
export function unlinkWords(a: { code?: string; error?: string | null; reason?: string; unknown?: boolean }): string {
  if (a.unknown) return a.reason ?? "It is not known whether the project was unlinked; look again in a moment.";
  if (a.error) return a.error;
  switch (a.code) {
    case "not_offered":
      return "This Corvex cannot stop sharing a project from the app: its service is not running or does not offer it.";
    case "invalid_root":
      return "The project's folder is not one Corvex can unlink.";
    case "internal":
      return "Corvex failed while unlinking the project; try again.";
    default:
      return a.code ? `Corvex refused to unlink the project (${a.code}).` : "The project could not be unlinked.";
  }
}

// Why a folder was not given its shared identity, with what to do about it.
// The native side answers a short reason word, or "write: " and the
// system's own text.
export function shareRefusalWords(reason: string, root: string): string {
  const r = reason.trim();
  if (r.startsWith("write:")) {
    const why = r.slice("write:".length).trim().replace(/\.$/, "");
    return `The identity file could not be written into ${root}${why ? `: ${why}` : ""}. Check that the folder is writable and has room, then share it again.`;
  }
  switch (r) {
    case "taken":
      return `${root} already holds a ".cor-vex-id" that is not a valid identity (a folder, a link or other text). Move it aside, then share the project again.`;
    case "missing":
      return `${root} is not an existing folder on this computer. Open the project from where it is now, then share it.`;
    case "broad":
      return `${root} is too broad to share: it is your home folder, a drive's root or above your home folder. Share the project's own folder instead.`;
    case "inside":
      return `${root} lies inside a larger project (a folder above it is a repository or has a build file). Share that enclosing project instead.`;
    default:
      return r ? `The project could not be given its shared identity: ${r.replace(/\.$/, "")}.` : "The project could not be given its shared identity.";
  }
}

// How Corvex Code is updated under the organization's configuration. Only
// "mdm" changes what the app does; under the other modes it updates as it
// would unmanaged, from the organization's address when one is set.
export function updateModeWords(mode: string | null | undefined, feed?: string | null): string | null {
  if (mode === "mdm") return "Your organization's device management installs updates; the app does not update itself.";
  if (typeof feed === "string" && feed) return `The app looks for its updates at ${feed}, the address your organization set.`;
  if (mode) return "The app is updated as on a computer that is not managed: your organization's update setting does not change that.";
  return null;
}
