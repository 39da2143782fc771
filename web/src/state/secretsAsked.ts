// The secrets asked for right now (the Orchestrator's secret cards, by
// project and name), for the list of kept secrets; none until the
// Orchestrator registers its cards.
let asked: (() => { project: string; name: string }[]) | null = null;

export function setSecretsAsked(f: (() => { project: string; name: string }[]) | null): void {
  asked = f;
}

export function secretsAsked(): { project: string; name: string }[] {
  return asked ? asked() : [];
}
