/* A tiny library for the loader test: one exported function, one hidden. */
__attribute__((visibility("default"))) int QVTestAdd(int a, int b) { return a + b; }
__attribute__((visibility("hidden"))) int QVTestHidden(void) { return 1; }
