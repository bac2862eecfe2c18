// The coverage hook of -fsanitize-coverage=trace-pc for programs that are not
// fuzz targets: weak and empty, so a fuzz target's AFL++ hook replaces it.
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_pc() {}
