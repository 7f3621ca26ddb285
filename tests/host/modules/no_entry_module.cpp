// A shared library that is not an llm-metrics module: it has no entry point.
extern "C" __attribute__((visibility("default"))) int some_other_function() { return 42; }
