// What the team plans card asks of the native side: a project's plans (a
// refusal read as plans that are not available, with its sentence),
// releasing a directive, whether plans can be published here, publishing one.
import { invoke, sentenceOf } from "../bridge";
import type { PlanBody, PlanOffer, PlanUpdates } from "../bridge/commands/teamSign";
import { newUuid } from "../state/ids";

// The directive reference the release names: plan id, version and slot,
// with "all" for the plan-wide directive.
export function directiveRef(o: Pick<PlanOffer, "plan_id" | "version" | "slot">): string {
  return `${o.plan_id}:${o.version}:${o.slot ?? "all"}`;
}

export const readPlans = (root: string): Promise<PlanUpdates> =>
  invoke("plan_updates", { projectRoot: root }).catch((e: unknown): PlanUpdates => ({ ok: false, available: false, error: sentenceOf(e) }));

export const releaseDirective = (root: string, o: PlanOffer) =>
  invoke("plan_release", { projectRoot: root, planId: o.plan_id, version: o.version, directive: directiveRef(o), agentId: o.agent_id, goal: o.goal, ...(o.brief ? { brief: o.brief } : {}) });

// A companion that cannot say counts as one that does not publish.
export const canPublishPlans = () => invoke("plan_send_offered").catch(() => false);

// Each press of Publish is its own publication, under a key of its own.
// A new version names the plan and the version it replaces.
export const publishPlan = (root: string, body: PlanBody, replaces?: { planId: string; supersedes: number }) =>
  invoke("plan_publish", { projectRoot: root, ...(replaces ? { planId: replaces.planId, supersedes: replaces.supersedes } : {}), body, idempotencyKey: newUuid() });
