namespace trevik::hostcuda {

// Runtime version the stand-in reports (CUDA 13.0, encoded as 1000 * major + 10 * minor).
int runtime_version() { return 13000; }

}  // namespace trevik::hostcuda
