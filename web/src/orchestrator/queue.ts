// The start queue: a start past the budget waits here and goes by itself,
// with its original arguments, once a slot frees; the conversation that
// asked hears once how it went.
import { sentenceOf } from "../bridge";
import { takeStartable } from "./budget";
import { deliverWhenFree } from "./reminders";
import { startFor } from "./sessionTools";

export async function drainQueue(): Promise<void> {
  for (let next = takeStartable(); next; next = takeStartable()) {
    let line: string;
    try {
      const got = await startFor(next.plan, next.caller);
      line = `Update from Corvex: your queued start ${next.id} "${next.plan.name}" has started (key ${String(got.key)}).`;
    } catch (error) {
      line = `Update from Corvex: your queued start ${next.id} "${next.plan.name}" could not start: ${sentenceOf(error)}`;
    }
    // One message to the conversation that asked, so it need not retry.
    if (next.caller.kind === "queen") await deliverWhenFree(next.caller.session, line);
  }
}

