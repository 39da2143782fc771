// A session's move asked for outside the hosts view (the palette): the
// view picks it up when it shows.
import { createSignal } from "solid-js";

export const [moveRequest, setMoveRequest] = createSignal<{ session: string; alias: string } | null>(null);
