// xterm's core looks for requestIdleCallback on `window`, which a worker
// does not have: there it is the worker's own global. Imported first.
const scope = globalThis as { window?: unknown };
scope.window ??= globalThis;
