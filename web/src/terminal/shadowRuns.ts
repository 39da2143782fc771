// Shared by the page's side of the shadows' worker and the worker itself.

// A flood's dropped chunks (a batch of megabytes each) go to the worker in
// runs of at most RUN_LIMIT, and the worker gives them back a run's worth
// at a time as it parses them: given back only with the last of a
// message's runs, the backlog stayed at its mark until the worker had
// parsed everything and then fell to nothing, so each hold left the worker
// idle for the whole round to the native side and back (13 holds in a
// 64 MiB flood, the worker busy a third of the time).
export const RUN_LIMIT = 256 * 1024;
