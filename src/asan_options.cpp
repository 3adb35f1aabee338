// Linked into the probe only in the sanitizer build. The probe keeps every
// block it allocates until it exits, on purpose: that is the heap it reports
// on. A leak check at exit would flag each of them and, by leaving through
// _exit, throw away the report still in the output buffer.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
