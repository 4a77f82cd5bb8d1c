/* A library that exists only for the loader to find or not. */
__declspec(dllexport) int kelvane_probe(void) { return 42; }
