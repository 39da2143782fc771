// What a chat item reads of the conversation around it: kept apart from
// Items.tsx so the item's parts (media, panels) can name it without
// importing the list that renders them.
import type { ChatState, StampedPrompt } from "../state/conversation";

export interface ItemContext {
  chat: ChatState;
  cwd: () => string;
  host: () => string | undefined;
  // The person's messages that the conversation can be forked before.
  fork?: {
    stamp: (n: number) => StampedPrompt | undefined;
    busy: () => boolean;
    run: (prompt: StampedPrompt) => void;
  };
}
