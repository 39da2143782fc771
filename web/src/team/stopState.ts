// What the team's cloud says of the team stop, in words, and what the person
// may do there. A stop that is not known, or that Corvex still waits to
// hear of, is never said to be "not stopped".
import type { StatusCard } from "../bridge/commands/cloudCommands";
import type { LiveStop } from "../bridge/commands/teamStop";

export function cloudStopWord(live: LiveStop | null, card: StatusCard | null): string {
  if (live?.stopped === false) return "running";
  if (!card?.connected) return "not known (not signed in)";
  if (card.team_stop_waiting === true) return "not known yet: Corvex is waiting to hear from the team's cloud";
  if (card.team_stop_unknown === true) return "not known: Corvex has no fresh word from the team's cloud";
  if (typeof card.team_stop_released === "number") return "released";
  return "not stopped";
}

// The person's rights on the cloud's stop: false only where the cloud said
// no; not knowing leaves the cloud to decide.
export function cloudMay(card: StatusCard | null, right: "may_stop" | "may_release"): boolean {
  return card?.[right] !== false;
}
