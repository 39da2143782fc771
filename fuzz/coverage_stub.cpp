// The coverage callback for programs without the fuzz driver (the tests, the
// app) in the sanitizer build, where the reader modules are compiled with
// -fsanitize-coverage=trace-pc. The driver's own definition takes its place.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_pc() {}
