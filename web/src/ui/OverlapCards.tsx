// The open overlap questions that concern one session, as cards: the
// session about to edit, the one that changed the file lately, the file.
import { For } from "solid-js";
import { answerOverlap, overlapsOf } from "../state/overlaps";
import { sessionById } from "../state/sessions";
import { Card } from "./Card";

const nameOf = (id: string) => sessionById(id)?.title ?? id;

export function OverlapCards(props: { sessionId: string }) {
  return (
    <For each={overlapsOf(props.sessionId)}>
      {(q) => (
        <Card
          testid="overlap-card"
          title="Two sessions edit one file"
          subtitle={q.tool}
          allowLabel="Let it go on"
          denyLabel="Stop the edit"
          onAllow={() => answerOverlap(q.id, { decision: "allow" })}
          onDeny={() =>
            answerOverlap(q.id, {
              decision: "deny",
              reason: `Another session (${nameOf(q.others[0]?.sessionId ?? "")}) is changing ${q.others[0]?.path ?? "this file"}; wait for it or ask the person.`,
            })
          }
        >
          <p>
            <strong>{nameOf(q.sessionId)}</strong> wants to change <code>{q.files.map((f) => f.path).join(", ")}</code>.
          </p>
          <For each={q.others}>
            {(o) => (
              <p class="quiet">
                {nameOf(o.sessionId)} changed <code>{o.path}</code> {Math.max(1, Math.round((Date.now() - o.at) / 60000))} min ago.
              </p>
            )}
          </For>
        </Card>
      )}
    </For>
  );
}
