"""Fixtures: the tiny demo packs, a direct `trevik --serve` to compare with, and `trevik serve`
started the way a user starts it (through the launcher, on a free loopback port)."""
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TREVIK_BUILD_DIR", os.path.join(ROOT, "build", "host"))
ENGINE = os.path.join(BUILD, "units", "src_program_main", "trevik")
PACKGEN = os.path.join(BUILD, "units", "tools_packgen_cli", "trevik-packgen")


def _need(path):
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing: build the trevik and trevik_packgen_cli targets first")


@pytest.fixture(scope="session")
def packs(tmp_path_factory):
    _need(PACKGEN)
    out = tmp_path_factory.mktemp("packs")
    made = {}
    for name in ("qwen35-tiny", "qwen35-moe", "glm5next-tiny", "gemma4-tiny", "inkling2-tiny"):
        path = out / f"{name}.trevik"
        subprocess.run([PACKGEN, os.path.join(ROOT, "tools", "packgen", "examples", f"{name}.txt"),
                        "--pack", str(path)], check=True, stdout=subprocess.DEVNULL)
        made[name] = str(path)
    # The MoE example without its tokenizer tables (only a list of token names): a pack that serves
    # ids only.
    names = "kv tokenizer.ggml.tokens arr:str " + " ".join(f"t{i}" for i in range(512)) + "\n"
    with open(os.path.join(ROOT, "tools", "packgen", "examples", "qwen35-moe.txt")) as f:
        lines = [names if line.startswith("tokenizer ") else line for line in f]
    bare = out / "qwen35-moe-ids.txt"
    bare.write_text("".join(lines))
    path = out / "qwen35-moe-ids.trevik"
    subprocess.run([PACKGEN, str(bare), "--pack", str(path)], check=True, stdout=subprocess.DEVNULL)
    made["qwen35-moe-ids"] = str(path)
    return made


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_json(url, key=None):
    req = urllib.request.Request(url, headers={"Authorization": f"Bearer {key}"} if key else {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"{}")


def post_json(url, body):
    """(status, reply) of a POST of body as JSON (written with \\u escapes, as it stands), or of
    body's bytes as they are."""
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"{}")


def wait_until(condition, what, seconds=60):
    """Polls until the condition holds; a fault that never lets it hold fails, not hangs."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"gave up waiting: {what}")
        time.sleep(0.05)


class Served:
    def __init__(self, pack, args=(), config=None, tmp=None):
        _need(ENGINE)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        cmd = [ENGINE, "serve", pack, "--port", str(self.port)]
        if config is not None:
            path = os.path.join(tmp, "serve.toml")
            with open(path, "w") as f:
                f.write(config)
            cmd += ["--config", path]
        self.log_path = os.path.join(tmp, f"serve-{self.port}.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(cmd + list(args), stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"trevik serve ended with {self.proc.returncode}:\n{self.read_log()}")
            try:
                status, _ = get_json(self.url + "/health")
                if status == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("trevik serve did not answer /health:\n" + self.read_log())
            time.sleep(0.1)

    def read_log(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def health(self):
        return get_json(self.url + "/health")[1]

    def client(self, key="none", **kw):
        import openai
        return openai.OpenAI(base_url=self.url + "/v1", api_key=key, max_retries=0, **dict({"timeout": 60}, **kw))

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


@pytest.fixture(scope="module")
def served(packs, tmp_path_factory):
    s = Served(packs["qwen35-tiny"], ["--max-running", "8"], tmp=str(tmp_path_factory.mktemp("serve")))
    yield s
    s.close()


class DirectEngine:
    """`trevik --serve` driven line by line, as the reference for the ids of a request."""

    def __init__(self, pack, *flags):
        self.proc = subprocess.Popen([ENGINE, "--serve", "--model", pack, *flags], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        while not self.proc.stdout.readline().startswith(b"READY"):
            if self.proc.poll() is not None:
                raise RuntimeError("the engine ended before READY")

    def ids(self, line, payload=b"", logprobs=None):
        self.proc.stdin.write(line.encode() + b"\n" + payload)
        self.proc.stdin.flush()
        out = []
        while True:
            reply = self.proc.stdout.readline().decode()
            if not reply:
                raise RuntimeError("the engine ended")
            if reply.startswith("T "):
                out.append(int(reply.split()[1]))
            elif reply.startswith("P ") and logprobs is not None:
                logprobs.append(float(reply.split()[2]))
            elif reply.startswith(("DONE", "ERR")):
                return out

    def text_ids(self, max_new, text, plain=""):
        data = text.encode()
        return self.ids(f"GENT {max_new} {len(data)}{plain}", data)

    def prompt_tokens(self, text, plain=""):
        """How many tokens the engine reads from a text (PROMPT, then PFREE)."""
        data = text.encode()
        self.proc.stdin.write(f"PROMPT {len(data)}{plain}\n".encode() + data)
        self.proc.stdin.flush()
        while True:
            reply = self.proc.stdout.readline().decode().split()
            if not reply:
                raise RuntimeError("the engine ended")
            if reply[0] == "PROMPT":
                break
        self.proc.stdin.write(f"PFREE {reply[1]}\n".encode())
        self.proc.stdin.flush()
        return int(reply[2])

    def close(self):
        self.proc.stdin.write(b"QUIT\n")
        self.proc.stdin.close()
        self.proc.wait(30)


@pytest.fixture(scope="module")
def direct(packs):
    e = DirectEngine(packs["qwen35-tiny"])
    yield e
    e.close()


sys.path.insert(0, ROOT)
