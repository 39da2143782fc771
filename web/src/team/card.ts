// Readings of the cloud status card that the cards show.
import type { StatusCard } from "../bridge/commands/cloudCommands";

// Whether the project's vault is proven for the cloud this computer is
// signed in to; a shared vault without a proof, or one proven for another
// account's cloud, can be proven again from here.
export function proofOf(c: StatusCard): { proven: boolean; text: string } | null {
  const p = c.project;
  if (!p) return null;
  const cloud = typeof c.cloud === "string" ? c.cloud : null;
  const provenFor = typeof p.cloud === "string" ? p.cloud : null;
  if (p.shared && p.vault) {
    if (provenFor && (!cloud || provenFor === cloud)) return { proven: true, text: `Proven for ${provenFor}.` };
    return { proven: false, text: "Not yet proven for the team's cloud you are signed in to." };
  }
  if (p.foreign) return { proven: false, text: "Proven for another account's cloud." };
  return null;
}

// Whether this computer shares its host metrics, as the card says: the
// sharing state when the companion gives one, else the team's setting.
export function metricsOn(c: StatusCard): boolean {
  const sharing = typeof c.metrics_sharing === "string" ? c.metrics_sharing.trim().toLowerCase() : null;
  if (sharing) return ["on", "enabled", "sharing", "shared", "true", "active"].includes(sharing);
  return c.metrics_team === true;
}
