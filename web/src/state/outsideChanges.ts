// Moments when files may have changed behind the views that show them: the
// window got the focus back (the person worked in another program), or a
// command typed in a terminal ended. Views that show a folder's state read
// it again then, instead of waiting for their Refresh.
import { createSignal } from "solid-js";

const [pulse, setPulse] = createSignal(0);

// Changes each time files may have changed; read it to follow them.
export const outsideChanges = pulse;

export function noteOutsideChanges(): void {
  setPulse((n) => n + 1);
}

let listening = 0;
const onFocus = () => noteOutsideChanges();

// While someone follows them, the window's focus counts (call the returned
// function to stop).
export function hearWindowFocus(): () => void {
  if (listening++ === 0) window.addEventListener("focus", onFocus);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    if (--listening === 0) window.removeEventListener("focus", onFocus);
  };
}
