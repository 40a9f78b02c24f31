"""The HTTP server that `trevik serve` starts over the engine's `--serve` line protocol."""
