// Team plans in words: why a project's plans cannot be shown, why a plan was
// not published, and what a release came to. The native side answers codes;
// each becomes what is true now and what the person can do.
import type { PlanPublished, PlanReleased } from "../bridge/commands/teamSign";

// What a code of the companion's means for plans, shared by reading and
// publishing; null for a code that only one of them uses.
function sharedWords(code: string): string | null {
  switch (code) {
    case "not_installed":
      return "Corvex is not installed on this computer, and team plans come through it.";
    case "not_bound":
      return "This project is not linked to a team vault yet. Link it with Corvex, then look again.";
    case "not_connected":
      return "This computer is not signed in to the team's cloud. Sign in under Team, then look again.";
    case "forbidden":
      return "Your account may not do this with this project's plans. A team admin can give you access.";
    case "not_ready":
      return "The team's cloud is not ready for plans yet. Try again in a few minutes.";
    case "rate_limited":
      return "The team's cloud asks this computer to wait before it asks again. Try again in a minute.";
    case "agent_refused":
      return "Corvex takes plans only from a person, and it took the app for an agent session. Publish it from Corvex itself.";
    case "unsupported":
    case "not_offered":
      return "Corvex on this computer does not offer team plans. A newer Corvex brings them.";
    default:
      return null;
  }
}

// Why no plan is shown, for a read answered "not available".
export function plansCodeWords(code: string | null): string {
  if (!code) return "No team plans here: Corvex holds none for this project, or could not say.";
  if (code === "no_project") return "No team plans here: this place has no project folder. Open a session in a project to see its plans.";
  if (code === "internal" || code === "failed") return "Corvex failed while reading the team plans. Refresh to try again.";
  return sharedWords(code) ?? "No team plans can be shown here: Corvex gave a reason this app does not know. Refresh to try again, or update the app.";
}

// Why a plan was not published.
export function publishRefusalWords(a: Extract<PlanPublished, { ok: false }>): string {
  if (a.error) return a.error;
  switch (a.code) {
    case "stale_version":
      return typeof a.current_version === "number"
        ? `A newer version of this plan is out (version ${a.current_version}). The plans are read again: publish again to replace that version.`
        : "A newer version of this plan is out. The plans are read again: publish again to replace the newest version.";
    case "plan_exists":
      return "This plan exists already. Publish it as a new version of that plan instead.";
    case "not_found":
      return "Corvex does not hold the plan this version was to replace. Refresh the plans and choose it again.";
    case "invalid_argument":
      return "The plan was not sent: a field is not accepted. Slots are lower-case letters, digits and \"-\", each used once and never \"all\"; decisions are ids starting \"dec-\"; at most 32 sessions.";
    case "invalid":
      return "Corvex did not accept the plan as written. Check its fields and publish again.";
    case "idempotency_key_reused":
      return "This publication was sent once already. Press Publish again to send it anew.";
    default:
      return sharedWords(a.code) ?? "Corvex did not publish the plan. Try again in a moment.";
  }
}

// What a release came to, and whether it went through.
export function releaseWords(a: PlanReleased, agent: string): { done: boolean; text: string } {
  if (!a.ok) {
    const why = (a.error || "Corvex did not release it").trim().replace(/\.$/, "");
    return { done: false, text: `The directive was not released to ${agent}: ${why}.` };
  }
  if (a.released === false) return { done: false, text: `Corvex did not release the directive to ${agent}: it is no longer waiting there. The plans are read again.` };
  return { done: true, text: `Released to ${agent}.` };
}
