"""A bounded load run of `trevik serve`: CLIENTS clients each send REQUESTS chat requests one
after another over loopback, then the run prints how many were answered and the p50 / p99 of
their latency. It starts the server on the demo pack unless --url names a running one.

    .venv/bin/python bench/serve_load/load.py [--clients 16] [--requests 20] [--max-tokens 16]
        [--url http://127.0.0.1:PORT] [--pack PACK] [engine flags...]

A host-flavour run measures the server and the stand-in device, never a GPU."""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "serve", "tests"))

import openai  # noqa: E402
from conftest import PACKGEN, Served  # noqa: E402


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--clients", type=int, default=16)
    p.add_argument("--requests", type=int, default=20)
    p.add_argument("--max-tokens", type=int, default=16)
    p.add_argument("--url")
    p.add_argument("--pack")
    args, engine_flags = p.parse_known_args()
    tmp = tempfile.mkdtemp(prefix="trevik-load-")
    served = None
    url = args.url
    if url is None:
        pack = args.pack
        if pack is None:
            pack = os.path.join(tmp, "qwen35-tiny.trevik")
            subprocess.run([PACKGEN, os.path.join(ROOT, "tools/packgen/examples/qwen35-tiny.txt"), "--pack", pack],
                           check=True, stdout=subprocess.DEVNULL)
        served = Served(pack, engine_flags or ["--max-running", str(min(args.clients, 16))], tmp=tmp)
        url = served.url
    client = openai.OpenAI(base_url=url + "/v1", api_key=os.environ.get("TREVIK_API_KEY", "none"),
                           max_retries=0, timeout=300)
    model = client.models.list().data[0].id
    latencies, failures = [], []
    lock = threading.Lock()

    def one_client(c):
        for r in range(args.requests):
            start = time.perf_counter()
            try:
                client.chat.completions.create(model=model, max_tokens=args.max_tokens, messages=[
                    {"role": "user", "content": f"Client {c} asks question {r}: tell me a tale."}])
                with lock:
                    latencies.append(time.perf_counter() - start)
            except openai.APIError as e:
                with lock:
                    failures.append(str(e))

    started = time.perf_counter()
    threads = [threading.Thread(target=one_client, args=(c,)) for c in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - started
    if served is not None:
        served.close()
    total = args.clients * args.requests
    print(f"{len(latencies)} of {total} requests answered in {wall:.1f} s ({len(failures)} failed)")
    if latencies:
        print(f"latency p50 {percentile(latencies, 50) * 1000:.0f} ms, p99 {percentile(latencies, 99) * 1000:.0f} ms")
    for f in failures[:5]:
        print("failure:", f)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
