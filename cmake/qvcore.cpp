// libqvcore.so is assembled from the static components registered with CORE; this
// translation unit only gives the library target a source of its own.
extern "C" const char* qvcore_version() { return "0.1.0"; }
