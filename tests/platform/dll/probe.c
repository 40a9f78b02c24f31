/* A small library for the loader tests: each build says which copy it is. */
const char* trevik_probe_ident(void) { return TREVIK_PROBE_IDENT; }
