// fontconfig keeps its configuration and pattern caches for the life of the process and frees
// them only in FcFini, which nothing calls at exit; the leak checker would report them. Linked
// into the test programs that lay out text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
