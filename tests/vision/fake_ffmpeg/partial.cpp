// A library that has only the first libavutil entry point: a stand-in for a
// broken or foreign library of the right name.
extern "C" __attribute__((visibility("default"))) unsigned avutil_version() {
  return (61u << 16) | (1u << 8) | 100u;
}
