// This engine has no requestIdleCallback. CodeMirror's language support then
// parses in 100 ms slices twice a second, and on a large file those slices
// are the frames a key's echo misses. Idle time here is what is left of a
// frame after it was drawn, so the parser works in short slices between
// frames. Imported first by every entry to CodeMirror, before its language
// package decides how to schedule.
type Deadline = { didTimeout: boolean; timeRemaining(): number };

const FRAME_MS = 14;

if (typeof window !== "undefined" && typeof window.requestIdleCallback !== "function") {
  let next = 0;
  const pending = new Map<number, () => void>();
  window.requestIdleCallback = ((cb: (d: Deadline) => void, options?: { timeout?: number }) => {
    const id = ++next;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = (didTimeout: boolean, end: number) => {
      if (!pending.delete(id)) return;
      clearTimeout(timer);
      cb({ didTimeout, timeRemaining: () => Math.max(0, end - performance.now()) });
    };
    pending.set(id, () => clearTimeout(timer));
    // A hidden page draws no frames: the timeout still lets the work run.
    if (options?.timeout) timer = setTimeout(() => run(true, performance.now() + FRAME_MS), options.timeout);
    requestAnimationFrame((t) => setTimeout(() => run(false, t + FRAME_MS), 0));
    return id;
  }) as typeof window.requestIdleCallback;
  window.cancelIdleCallback = (id: number) => {
    pending.get(id)?.();
    pending.delete(id);
  };
}

export {};
