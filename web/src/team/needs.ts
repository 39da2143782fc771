// The team's items that wait on the person (decisions to take, Landing's
// overlap questions) in the same inbox as the sessions' questions. An item
// stays until the team's list no longer has it or the person answered it.
import { invoke, sentenceOf } from "../bridge";
import type { NeedsYouItem } from "../bridge/commands/surface";
import { addNeed, needs, resolveNeed, type NeedAction } from "../state/needs";
import { toast } from "../state/toasts";
import { openTab } from "../state/workbench";

const PREFIX = "team:";

// "land-7-first" -> "Land #7 first"; "open-both" -> "Keep both open".
export function choiceLabel(choice: string): string {
  if (choice === "open-both") return "Keep both open";
  const m = /^land-\+?(\d+)-first$/.exec(choice);
  if (m) return `Land #${m[1]} first`;
  return choice.replace(/[-_]/g, " ");
}

// The two changes of an overlap question id ("landing-overlap-web-3-7");
// a trunk question names one.
export function overlapChanges(id: string): number[] {
  const m = /^landing-overlap-.*?-(\d+)-(\d+|trunk)$/.exec(id);
  if (!m) return [];
  return m[2] === "trunk" ? [Number(m[1])] : [Number(m[1]), Number(m[2])];
}

export function isOverlap(item: NeedsYouItem): boolean {
  return item.id.startsWith("landing-overlap-");
}

function actionsOf(item: NeedsYouItem, done: () => void): NeedAction[] {
  const host = item.host ?? undefined;
  const out: NeedAction[] = [];
  if (isOverlap(item)) {
    item.options.forEach((choice, i) =>
      out.push({
        label: choiceLabel(choice),
        primary: i === 0,
        run: () =>
          invoke("landing_answer", { id: item.id, choice }).then(
            () => {
              toast.done(`Answered: ${choiceLabel(choice)}`);
              done();
            },
            (e: unknown) => toast.error(e),
          ),
      }),
    );
    for (const n of overlapChanges(item.id))
      out.push({ label: `Open #${n}`, run: () => invoke("landing_open", { id: item.id, number: n, ...(host ? { host } : {}) }).catch((e: unknown) => toast.error(sentenceOf(e))) });
  } else if (item.url) {
    const url = item.url;
    out.push({ label: "Open on the team's page", primary: true, run: () => invoke("open_link", { target: url, cwd: "", reveal: false }).catch((e: unknown) => toast.error(e)) });
  }
  return out;
}

export function syncTeamNeeds(items: readonly NeedsYouItem[]): void {
  const keys = new Set<string>();
  for (const item of items) {
    if (item.resolved_at) continue;
    const key = `${PREFIX}${item.host ?? ""}:${item.id}`;
    keys.add(key);
    const detail = [item.why, item.recommendation ? `Suggested: ${item.recommendation}` : null, item.repo ? `${item.repo}${item.ref ? ` ${item.ref}` : ""}` : null, item.host ? `on ${item.host}` : null]
      .filter(Boolean)
      .join(" · ");
    // An overlap opens the Landing queue it is about.
    const open = isOverlap(item) ? () => openTab({ key: "landing", kind: "landing", title: "Landing" }) : undefined;
    addNeed({ key, kind: "team", title: item.title, ...(detail ? { detail } : {}), ...(open ? { open } : {}), actions: actionsOf(item, () => resolveNeed(key)) });
  }
  for (const n of needs.items) if (n.key.startsWith(PREFIX) && !keys.has(n.key)) resolveNeed(n.key);
}

export async function readTeamNeeds(hosts: string[]): Promise<void> {
  try {
    const a = await invoke("needs_you_items", hosts.length ? { hosts } : {});
    if (a.ok || a.items.length) syncTeamNeeds(a.items);
  } catch {
    // The inbox keeps what it had; the next read tries again.
  }
}
