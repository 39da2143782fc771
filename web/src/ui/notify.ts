// Desktop notifications for what waits on the person. Only when the session
// is out of view: in view, the card says it already. The native notification
// has no click action, so the text says where to look. A desktop without a
// notification service refuses quietly: the inbox still has the item.
import { invoke, sentenceOf } from "../bridge";
import { sessionInView } from "../state/view";
import { shownText } from "../state/shownText";

export async function notifyIfOutOfView(sessionId: string | undefined, title: string, body?: string): Promise<boolean> {
  if (sessionInView(sessionId)) return false;
  try {
    // The desktop draws no markup: the marks go in as text.
    const shown = { title: shownText(title), ...(body === undefined ? {} : { body: shownText(body, { lines: true }) }) };
    await invoke("plugin:notification|notify", shown);
    return true;
  } catch (error) {
    console.warn(`No notification: ${sentenceOf(error)}`);
    return false;
  }
}
