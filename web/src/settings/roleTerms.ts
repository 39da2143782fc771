// The words of the built-in roles' texts that a person may not know, each
// with its meaning, shown beside the role's texts (which stay as written:
// agents read them as they are).

export interface Term {
  term: string;
  meaning: string;
}

const GATES: Record<string, string> = {
  G1: "a reviewer has accepted the plan",
  G2: "the task's written design is accepted (by a reviewer, or by you for a task of risk H)",
  G7: "the code review's verdict",
  G8: "another agent has judged the docs",
  G9: "your go for the release",
  G10: "your go for the production deploy",
};

// The terms in `texts` in the order they first appear, each once.
export function roleTerms(texts: readonly string[]): Term[] {
  const all = texts.join("\n");
  const found: { at: number; term: Term }[] = [];
  const add = (at: number, term: Term) => {
    if (at >= 0 && !found.some((f) => f.term.term === term.term)) found.push({ at, term });
  };
  add(all.search(/\bDerar\b/), { term: "the Derar", meaning: "what the agents call the Orchestrator, the agent that looks after your sessions and moves work from role to role." });
  add(all.search(/"queen"|\bqueen\b/), { term: "queen", meaning: "the Orchestrator's name on the agent bus: a message posted to \"queen\" reaches it." });
  for (const m of all.matchAll(/\bG(\d{1,2})\b/g)) {
    const gate = `G${m[1]}`;
    add(m.index ?? 0, { term: `gate ${gate}`, meaning: `a check the work must pass before it moves on${GATES[gate] ? `: ${GATES[gate]}` : ""}.` });
  }
  add(all.search(/\brisk H\b/), { term: "risk H", meaning: "a task marked high risk: you decide where a reviewer would otherwise." });
  return found.sort((a, b) => a.at - b.at).map((f) => f.term);
}
