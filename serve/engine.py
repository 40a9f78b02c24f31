"""The engine child: starts `trevik --serve`, waits for READY, hands requests to its batch
slots and routes its reply lines back to the request they belong to, and starts it again when
it ends.

Lines the engine writes without a slot number (T, P, PT, DONE, BADM, ERR) belong to the request
whose line was sent last: requests are therefore sent one at a time, each after the previous one
was admitted to its slot or answered. The slot lines (BT, BP, BDONE) carry their slot; a BT line
carries every id its window kept (a drafted run that was accepted), each id after its own BP line
when log-probabilities were asked for."""
import asyncio
import logging

log = logging.getLogger("trevik.serve")


class EngineError(Exception):
    """A request the engine refused (its ERR text) or could not finish."""

    def __init__(self, message, status=400):
        super().__init__(message)
        self.status = status


class Job:
    def __init__(self, line, payload=b""):
        self.line = line
        self.payload = payload
        self.events = asyncio.Queue()
        self.slot = -1
        self.phase = "queued"  # queued, head (its line is the last one sent), slot, ended
        self.cancelled = False
        self.prompt_tokens = 0
        self.generated = 0
        self.engine_generated = None  # the engine's count (DONE, BDONE): it includes tokens after a stop text
        self.pending_logprobs = []  # the P / BP lines of the ids still to come, in order

    def token(self, token_id):
        logprob = self.pending_logprobs.pop(0) if self.pending_logprobs else None
        self.generated += 1
        self.events.put_nowait(("token", token_id, logprob))

    def end(self, finish):
        if self.phase != "ended":
            self.phase = "ended"
            self.events.put_nowait(("end", finish, None))

    def fail(self, message, status=400):
        if self.phase != "ended":
            self.phase = "ended"
            self.events.put_nowait(("error", message, status))


def parse_logprob(fields):
    """The fields of a P / BP line after its slot: id, log-probability, then id:logprob pairs."""
    top = []
    for pair in fields[2:]:
        i, _, v = pair.partition(":")
        top.append((int(i), float(v)))
    return {"id": int(fields[0]), "logprob": float(fields[1]), "top": top}


class Engine:
    def __init__(self, argv, restart_delay=0.5):
        self.argv = argv
        self.restart_delay = restart_delay
        self.proc = None
        self.ready = asyncio.Event()
        self.info = {}
        self.slots = 0
        self.context = 0
        self.vocab_size = 0
        self.eos_ids = []
        self.text_prompts = False
        self.starts = 0
        self.last_exit = None
        self.stopping = False
        self._send_lock = asyncio.Lock()
        self._head = None
        self._head_done = None
        self._by_slot = {}
        self._free = asyncio.Queue()  # the free batch slots of the engine that runs now
        self.generation = 0  # engine runs so far: a slot number is good only in its own run
        self._runner = None
        self._prompt_waiters = []
        self.finishes = {}  # finish word -> requests the engine ended with it

    # ---- life cycle ----

    async def start(self):
        """Starts the engine and waits for READY; an engine that ends before its first READY
        (a flag or a pack it refuses) raises, with its exit code."""
        self._runner = asyncio.create_task(self._run())
        ready = asyncio.ensure_future(self.ready.wait())
        await asyncio.wait([ready, self._runner], return_when=asyncio.FIRST_COMPLETED)
        if not self.ready.is_set():
            ready.cancel()
            raise EngineError(f"the engine ended before READY (exit code {self.last_exit})", 502)

    async def wait_ready(self, timeout=None):
        done = asyncio.ensure_future(self.ready.wait())
        try:
            await asyncio.wait_for(asyncio.shield(done), timeout)
        except asyncio.TimeoutError:
            done.cancel()
            raise EngineError("the engine is starting; try again", 503)

    async def stop(self):
        self.stopping = True
        if self.proc and self.proc.returncode is None:
            try:
                self.proc.stdin.write(b"QUIT\n")
                await self.proc.stdin.drain()
                await asyncio.wait_for(self.proc.wait(), 10)
            except (OSError, asyncio.TimeoutError, ConnectionError):
                self.proc.kill()
        if self._runner:
            self._runner.cancel()

    async def _run(self):
        while not self.stopping:
            started = asyncio.get_running_loop().time()
            ever_ready = await self._one_run()
            if self.stopping or not ever_ready and self.starts == 1:
                return
            # A start that fails at once (a bad flag, a pack it refuses) is not retried in a
            # tight loop: the wait grows while the engine keeps ending within seconds.
            quick = asyncio.get_running_loop().time() - started < 5
            self.restart_delay = min(self.restart_delay * 2, 30) if quick else 0.5
            log.warning("the engine ended with code %s; starting it again", self.last_exit)
            await asyncio.sleep(self.restart_delay if quick else 0)

    async def _one_run(self):
        self.ready.clear()
        self.starts += 1
        self.proc = await asyncio.create_subprocess_exec(
            *self.argv, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            start_new_session=True, limit=1 << 24)
        info = {}
        ever_ready = False
        try:
            while True:
                raw = await self.proc.stdout.readline()
                if not raw:
                    break
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if not self.ready.is_set():
                    if line.startswith("INFO "):
                        for word in line[5:].split():
                            k, eq, v = word.partition("=")
                            if eq:
                                info.setdefault(k, v)
                    elif line.startswith("READY"):
                        self._take_info(info, line)
                        self.ready.set()
                        ever_ready = True
                    continue
                self._dispatch(line)
        finally:
            self.last_exit = await self.proc.wait()
            self.ready.clear()
            self._fail_all(f"the engine ended (exit code {self.last_exit}) before the request was "
                           "answered; it is being started again")
        return ever_ready

    def _take_info(self, info, ready_line):
        self.info = info
        self.slots = int(info.get("batch_slots", "0"))
        self.vocab_size = int(info.get("logit_bias", "0"))
        self.context = int(ready_line.split()[1])
        self.eos_ids = [int(x) for x in info.get("eos_ids", "").split(",") if x]
        self.text_prompts = info.get("text_prompt") == "1"
        self.generation += 1
        while not self._free.empty():
            self._free.get_nowait()
        for s in range(self.slots):
            self._free.put_nowait(s)
        self._by_slot = {}

    def _fail_all(self, message):
        for waiter in self._prompt_waiters:
            if not waiter.done():
                waiter.set_exception(EngineError(message, 502))
        self._prompt_waiters = []
        jobs = list(self._by_slot.values())
        if self._head is not None:
            jobs.append(self._head)
        for job in jobs:
            job.fail(message, 502)
        self._by_slot = {}
        self._end_head()

    def pid(self):
        return self.proc.pid if self.proc and self.proc.returncode is None else None

    # ---- the reply lines ----

    def _end_head(self):
        if self._head is not None and self._head.phase == "head":
            self._head.phase = "slot"
        self._head = None
        if self._head_done is not None and not self._head_done.done():
            self._head_done.set_result(None)

    def _release(self, job):
        if job.slot >= 0 and self._by_slot.get(job.slot) is job:
            del self._by_slot[job.slot]
            self._give_back(job.slot, job.generation)

    def _give_back(self, slot, generation):
        if slot >= 0 and generation == self.generation:
            self._free.put_nowait(slot)

    def _dispatch(self, line):
        word, _, rest = line.partition(" ")
        fields = rest.split()
        head = self._head
        if word == "PROMPT":  # answered on the engine's reader thread, ahead of queued lines
            if self._prompt_waiters:
                waiter = self._prompt_waiters.pop(0)
                if not waiter.done():
                    waiter.set_result(fields)
            return
        if word in ("BT", "BP", "BDONE"):
            job = self._by_slot.get(int(fields[0]))
            if job is None:
                return
            if word == "BT":
                for field in fields[1:]:
                    job.token(int(field))
            elif word == "BP":
                job.pending_logprobs.append(parse_logprob(fields[1:]))
            else:
                job.engine_generated = int(fields[1])
                self._release(job)
                self._ended(job, fields[2])
            return
        if head is None:
            if word == "ERR":
                log.warning("engine: %s", line)
            return
        if word == "T":
            head.token(int(fields[0]))
        elif word == "P":
            head.pending_logprobs.append(parse_logprob(fields))
        elif word == "DONE":
            head.prompt_tokens = int(fields[1])
            head.engine_generated = int(fields[0])
            head.solo_finish = fields[4]
            if self.slots == 0:
                self._ended(head, fields[4])
                self._end_head()
        elif word == "BADM":
            state = int(fields[1])
            self._end_head()
            if state == 0:
                self._release(head)
                self._ended(head, getattr(head, "solo_finish", "length"))
            elif head.cancelled:
                self._write(f"BSTOP {head.slot}\n".encode())
        elif word == "ERR":
            self._release(head)
            head.fail(rest)
            self._end_head()

    def _ended(self, job, finish):
        self.finishes[finish] = self.finishes.get(finish, 0) + 1
        job.end(finish)

    def busy_slots(self):
        return len(self._by_slot)

    # ---- requests ----

    def _write(self, data):
        if self.proc and self.proc.returncode is None:
            try:
                self.proc.stdin.write(data)
            except (OSError, ConnectionError):
                pass

    async def submit(self, make_line, payload=b""):
        """Sends one request: make_line(slot) gives its line (the slot is -1 without batch slots).
        Returns the job whose events the caller reads. A request still waiting for a slot or for
        its turn when the engine starts again waits on for the new engine."""
        while True:
            await self.wait_ready(60)
            generation = self.generation
            slot = await self._free.get() if self.slots > 0 else -1
            if generation != self.generation and slot >= 0:
                # The slot was filled in by the new run while this request waited.
                generation = self.generation
            job = Job(make_line(slot), payload)
            job.slot = slot
            job.generation = generation
            async with self._send_lock:
                # The previous request's untagged lines must be over before this line is sent.
                if self._head_done is not None:
                    try:
                        await asyncio.shield(self._head_done)
                    except asyncio.CancelledError:
                        self._give_back(slot, generation)
                        raise
                if self.ready.is_set() and generation == self.generation:
                    if slot >= 0:
                        self._by_slot[slot] = job
                    job.phase = "head"
                    self._head = job
                    self._head_done = asyncio.get_running_loop().create_future()
                    self._write(job.line.encode() + b"\n" + job.payload)
                    try:
                        await self.proc.stdin.drain()
                    except (OSError, ConnectionError):
                        pass
                    return job

    async def count_tokens(self, text, plain=()):
        """The number of tokens the engine makes of a text (a held prompt, freed again), with
        the byte ranges `plain` read as plain text."""
        await self.wait_ready(60)
        data = text.encode("utf-8")
        waiter = asyncio.get_running_loop().create_future()
        async with self._send_lock:
            self._prompt_waiters.append(waiter)
            self._write(b"PROMPT %d%s\n" % (len(data), plain_option(plain).encode()) + data)
        fields = await waiter
        if fields[0] == "ERR":
            raise EngineError(" ".join(fields[1:]))
        self._write(b"PFREE %s\n" % fields[0].encode())
        return int(fields[1])

    def cancel(self, job):
        """Stops a request whose client went away: BSTOP on its slot, or STOP while its line is
        the one the engine works on (its slot is then stopped when it is admitted)."""
        job.cancelled = True
        if job.phase == "head":
            self._write(b"STOP\n")
        elif job.phase == "slot" and job.slot >= 0:
            self._write(f"BSTOP {job.slot}\n".encode())


def plain_option(ranges):
    """The ` plain=a:b,...` of a text request line, or nothing when there are no ranges."""
    if not ranges:
        return ""
    return " plain=" + ",".join(f"{a}:{b}" for a, b in ranges)
