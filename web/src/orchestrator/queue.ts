// The start queue: a start past the budget waits here and goes by itself,
// with its original arguments, once a slot frees; the conversation that
// asked hears once how it went.
import { sentenceOf } from "../bridge";
import { takeStartable } from "./budget";
import { deliverWhenFree } from "./reminders";
import { startFor } from "./sessionTools";
import { type Words, appWords, words } from "./words";

export async function drainQueue(): Promise<void> {
  for (let next = takeStartable(); next; next = takeStartable()) {
    let line: Words;
    // The name quoted is the caller's, with its asking as it was when queued.
    try {
      const got = await startFor(next.plan, next.caller);
      line = words`Update from Corvex: your queued start ${appWords(next.id)} "${next.plan.name}" has started (key ${appWords(String(got.key))}).`;
    } catch (error) {
      line = words`Update from Corvex: your queued start ${appWords(next.id)} "${next.plan.name}" could not start: ${appWords(sentenceOf(error))}`;
    }
    // One message to the conversation that asked, so it need not retry.
    if (next.caller.kind === "queen") await deliverWhenFree(next.caller.session, line);
  }
}

