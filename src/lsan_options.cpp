// Linked into the probe only in the LeakSanitizer build, whose heap is the
// point of that build, not its leak check. The probe keeps every block it
// allocates until it exits, on purpose: a check at exit would list each of
// them and end the run with a failing status.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
