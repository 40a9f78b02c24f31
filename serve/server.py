"""`python -m serve.server --engine-bin TREVIK [--model PACK] [--config FILE] [server and engine
flags]`: an OpenAI-style HTTP API over `trevik --serve`.

The configuration file is TOML: a [server] table (host, port, api_key, model_name, max_running,
engine_args) and an [engine] table whose keys become engine flags (`max_context = 4096` is
`--max-context 4096`). Command-line arguments this server does not know go to the engine."""
import argparse
import asyncio
import contextlib
import json
import logging
import os
import signal
import sys
import time
import tomllib
import uuid

import uvicorn
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.requests import ClientDisconnect
from starlette.responses import JSONResponse, StreamingResponse
from starlette.routing import Route

from serve.engine import Engine, EngineError, plain_option
from serve.markup import Prompt, markup_for
from serve.pack import Pack, PackError, TextStream, Vocab

log = logging.getLogger("trevik.serve")

LOOPBACK = ("127.0.0.1", "::1", "localhost")
CONTEXT_RESERVE = 8  # the positions at the context's end that the engine never gives a reply


class BadRequest(Exception):
    def __init__(self, message, param=None, status=400):
        super().__init__(message)
        self.param = param
        self.status = status


def error_response(message, status=400, param=None, kind=None, headers=None):
    kind = kind or {400: "invalid_request_error", 401: "authentication_error", 404: "not_found_error",
                    405: "invalid_request_error"}.get(status, "server_error")
    return JSONResponse({"error": {"message": message, "type": kind, "param": param, "code": None}},
                        status_code=status, headers=headers)


# ---- request options ----

def _number(body, key, kind=float):
    v = body.get(key)
    if v is None:
        return None
    if isinstance(v, bool) or not isinstance(v, (int, float)) or (
            kind is int and isinstance(v, float) and not v.is_integer()):
        raise BadRequest(f"'{key}' must be {'an integer' if kind is int else 'a number'}", key)
    try:
        return kind(v)
    except OverflowError:  # an integer beyond every float: the engine's range check never sees it
        raise BadRequest(f"'{key}' is out of range", key)


def _flag(body, key):
    """A true/false parameter: absent and null are false; any other value than a JSON boolean is
    refused rather than read by its truth (the text "false" would otherwise be true)."""
    v = body.get(key)
    if v is None:
        return False
    if not isinstance(v, bool):
        raise BadRequest(f"'{key}' must be true or false", key)
    return v


def _object(body, key):
    """An optional parameter that must be a JSON object: {} when absent or null."""
    v = body.get(key)
    if v is None:
        return {}
    if not isinstance(v, dict):
        raise BadRequest(f"'{key}' must be an object", key)
    return v


def engine_options(body, chat):
    """The request options of the engine's line from the sampling parameters. Ranges are the
    engine's to check: its refusal comes back as the error text."""
    opts = []
    pairs = [("temperature", "temperature", float), ("top_p", "top_p", float), ("top_k", "top_k", int),
             ("min_p", "min_p", float), ("frequency_penalty", "penalty_freq", float),
             ("presence_penalty", "penalty_present", float), ("repetition_penalty", "penalty_repeat", float),
             ("seed", "seed", int)]
    for key, name, kind in pairs:
        v = _number(body, key, kind)
        if v is not None:
            opts.append(f"{name}={v}")
    # The penalties look back over a window of the reply's last tokens; the neutral values many
    # clients send by default (0, 0 and 1) ask for none, and a family that keeps no token history
    # refuses any window.
    neutral = {"frequency_penalty": 0, "presence_penalty": 0, "repetition_penalty": 1}
    if any(body.get(k) is not None and body.get(k) != v for k, v in neutral.items()):
        last_n = _number(body, "penalty_last_n", int)
        opts.append(f"penalty_last_n={last_n if last_n is not None else 256}")
    if chat:
        if _flag(body, "logprobs"):
            top = _number(body, "top_logprobs", int)
            opts.append(f"logprobs={top if top is not None else 0}")
    else:
        lp = _number(body, "logprobs", int)
        if lp is not None:
            opts.append(f"logprobs={lp}")
    bias = body.get("logit_bias")
    if bias:
        if not isinstance(bias, dict):
            raise BadRequest("'logit_bias' must be an object of token ids and values", "logit_bias")
        try:
            opts.append("logit_bias=" + ",".join(f"{int(k)}:{float(v)}" for k, v in bias.items()))
        except (TypeError, ValueError):
            raise BadRequest("'logit_bias' must map token ids to numbers", "logit_bias")
    n = body.get("n")
    if n is not None and n != 1:
        raise BadRequest("'n' must be 1: this server draws one choice a request", "n")
    return opts


def reply_options(body):
    """Checks the parameters that shape the reply rather than the draw, before the engine is asked:
    a stream already begun cannot turn into an error answer."""
    _flag(body, "stream")
    _object(body, "stream_options")


def wants_logprobs(body, chat):
    """Whether the reply carries log-probabilities: a chat's logprobs true, a completion's logprobs
    0 or more (the engine reads -1 as none)."""
    v = body.get("logprobs")
    return v is True if chat else v is not None and v >= 0


def completion_only(body):
    """Refuses the legacy completion parameters this server does not carry out, rather than
    answering as if it had."""
    if body.get("echo"):
        raise BadRequest("'echo' is not supported: the reply holds only the generated text", "echo")
    if body.get("best_of") not in (None, 1):
        raise BadRequest("'best_of' must be 1: this server draws one choice a request", "best_of")
    if body.get("suffix"):
        raise BadRequest("'suffix' is not supported: this server completes after the prompt only", "suffix")


def tool_name(tool):
    """The name of an offered tool ({"type": "function", "function": {...}} or the function itself)."""
    f = tool.get("function")
    return (f if isinstance(f, dict) else tool).get("name")


def tool_choice(body, tools):
    """(choice, name): the request's tool_choice, one of none, auto and required, and the tool's
    name when it names one (choice is then "required")."""
    choice = body.get("tool_choice")
    if choice is None:
        return ("auto" if tools else "none"), None
    named = None
    if isinstance(choice, dict):
        f = choice.get("function")
        named = f.get("name") if isinstance(f, dict) else None
        if not isinstance(named, str) or not named:
            raise BadRequest("a named 'tool_choice' is {\"type\": \"function\", \"function\": {\"name\": NAME}}",
                             "tool_choice")
        choice = "required"
    elif choice not in ("none", "auto", "required"):
        raise BadRequest("'tool_choice' must be none, auto, required or a named function", "tool_choice")
    if choice == "required" and not tools:
        raise BadRequest("'tool_choice' asks for a tool call, but the request offers no 'tools'", "tool_choice")
    return choice, named


def grammar_option(obj):
    # The option's value ends at the first blank: blanks inside JSON strings become \u0020.
    return "grammar=" + json.dumps(obj, separators=(",", ":")).replace(" ", "\\u0020")


def stop_list(body):
    stop = body.get("stop")
    if stop is None:
        return []
    if isinstance(stop, str):
        stop = [stop]
    if not isinstance(stop, list) or not all(isinstance(s, str) and s for s in stop) or len(stop) > 16:
        raise BadRequest("'stop' must be a string or a list of up to 16 non-empty strings", "stop")
    return stop


class Server:
    def __init__(self, engine, pack, model_name, api_key=None, default_max=256):
        self.engine = engine
        argv = engine.argv
        self.grammar_on = any(a == "--grammar" and b == "on" for a, b in zip(argv, argv[1:]))
        self.pack = pack
        self.vocab = Vocab(pack)
        self.markup = markup_for(pack.architecture, self.vocab.table)
        self.model_name = model_name
        self.api_key = api_key
        self.created = int(time.time())
        self.default_max = default_max

    # ---- routes ----

    def app(self):
        routes = [Route("/v1/models", self.models), Route("/v1/models/{model:path}", self.model),
                  Route("/health", self.health), Route("/v1/completions", self.completions, methods=["POST"]),
                  Route("/v1/chat/completions", self.chat, methods=["POST"])]

        async def http_error(request, exc):  # an unknown path or method, in the API's error shape
            return error_response(f"{request.method} {request.url.path}: {exc.detail}", exc.status_code,
                                  headers=exc.headers)

        async def server_error(request, exc):
            log.error("%s %s failed", request.method, request.url.path, exc_info=exc)
            return error_response(f"the server failed on this request ({type(exc).__name__}); it goes on serving", 500)

        app = Starlette(routes=routes, exception_handlers={HTTPException: http_error, Exception: server_error})
        server = self

        async def guard(scope, receive, send):
            if scope["type"] == "http" and server.api_key and scope["path"] != "/health":
                headers = dict(scope.get("headers") or [])
                if headers.get(b"authorization", b"").decode() != f"Bearer {server.api_key}":
                    await error_response("a valid API key is needed (Authorization: Bearer KEY)", 401)(
                        scope, receive, send)
                    return
            await app(scope, receive, send)
        return guard

    def _model_entry(self):
        return {"id": self.model_name, "object": "model", "created": self.created, "owned_by": "trevik",
                "architecture": self.pack.architecture, "context_length": self.engine.context}

    async def models(self, request):
        return JSONResponse({"object": "list", "data": [self._model_entry()]})

    async def model(self, request):
        name = request.path_params["model"]
        if name != self.model_name:
            return error_response(f"the model '{name}' does not exist: this server serves '{self.model_name}'", 404,
                                  "model")
        return JSONResponse(self._model_entry())

    async def health(self, request):
        ready = self.engine.ready.is_set()
        return JSONResponse({"status": "ok" if ready else "starting", "engine_pid": self.engine.pid(),
                             "engine_starts": self.engine.starts, "batch_slots": self.engine.slots,
                             "busy_slots": self.engine.busy_slots(), "finishes": self.engine.finishes},
                            status_code=200 if ready else 503)

    async def _body(self, request):
        try:
            body = json.loads(await request.body() or b"null")
        except ValueError:
            raise BadRequest("the request body is not valid JSON")
        except RecursionError:
            raise BadRequest("the request body is not valid JSON here: it is nested too deeply")
        if not isinstance(body, dict):
            raise BadRequest("the request body must be a JSON object")
        try:  # every text of the request goes to the engine as UTF-8
            json.dumps(body, ensure_ascii=False).encode("utf-8")
        except UnicodeEncodeError as e:
            raise BadRequest(f"the request body holds an unpaired surrogate (\\u{ord(e.object[e.start]):04x}), "
                             "which is not Unicode text")
        model = body.get("model")
        if model is not None and model != self.model_name:
            raise BadRequest(f"the model '{model}' does not exist: this server serves '{self.model_name}'",
                             "model", 404)
        return body

    def _max_new(self, body, default):
        v = body.get("max_completion_tokens", body.get("max_tokens"))
        if v is None:
            return default
        if isinstance(v, bool) or not isinstance(v, int):
            raise BadRequest("'max_tokens' must be an integer", "max_tokens")
        if v < 1:
            raise BadRequest("'max_tokens' must be at least 1", "max_tokens")
        return v

    @staticmethod
    def _max_default(body):
        return body.get("max_completion_tokens", body.get("max_tokens")) is None

    async def completions(self, request):
        try:
            body = await self._body(request)
            opts = engine_options(body, chat=False)
            reply_options(body)
            completion_only(body)
            stops = stop_list(body)
            max_new = self._max_new(body, 16)
            prompt = body.get("prompt")
            if isinstance(prompt, list) and len(prompt) == 1 and isinstance(prompt[0], (str, list)):
                prompt = prompt[0]
            if isinstance(prompt, str):
                job = self._text_job(prompt, max_new, opts)
            elif isinstance(prompt, list) and prompt and all(isinstance(i, int) and not isinstance(i, bool)
                                                            for i in prompt):
                job = self._ids_job(prompt, max_new, opts)
            else:
                raise BadRequest("'prompt' must be a text or a list of token ids", "prompt")
            rf = body.get("response_format")
            if rf:
                job = self._with_grammar(job, self._format_grammar(rf))
        except BadRequest as e:
            return error_response(str(e), e.status, e.param)
        job["max_default"] = self._max_default(body)
        return await self._answer(request, body, job, stops, chat=False)

    async def chat(self, request):
        try:
            body = await self._body(request)
            opts = engine_options(body, chat=True)
            reply_options(body)
            stops = stop_list(body)
            max_new = self._max_new(body, self.default_max)
            messages = body.get("messages")
            if not isinstance(messages, list) or not messages or not all(isinstance(m, dict) for m in messages):
                raise BadRequest("'messages' must be a non-empty list of message objects", "messages")
            if self.markup is None:
                raise BadRequest(f"this server knows no chat markup for the family '{self.pack.architecture}': "
                                 "use /v1/completions", "messages")
            if not self.engine.text_prompts:
                raise BadRequest("this pack has no tokenizer tables the engine can read: "
                                 "only token-id prompts on /v1/completions", "messages")
            tools = body.get("tools") or None
            if tools is not None and (not isinstance(tools, list) or not all(isinstance(t, dict) for t in tools)):
                raise BadRequest("'tools' must be a list of tool objects", "tools")
            choice, named = tool_choice(body, tools)
            forced = tools and (choice == "required" or named is not None)
            try:
                prompt = self.markup.render_prompt(messages, tools if choice != "none" else None)
            except ValueError as e:
                raise BadRequest(str(e), "messages")
            grammar = None
            rf = body.get("response_format")
            if rf:
                grammar = self._format_grammar(rf)
            if tools and choice != "none":
                if forced:
                    offered = tools
                    if named is not None:
                        offered = [t for t in tools if tool_name(t) == named]
                        if not offered:
                            raise BadRequest(f"'tool_choice' names no offered tool: {named}", "tool_choice")
                    # The reply begins with the call opener, and the grammar takes it from there.
                    grammar = {"kind": "json_schema", "schema": {"type": "object"}, "tools": offered}
                    self._need_grammar()
                    job = self._forced_job(prompt, self._call_prefill(offered), max_new, opts, grammar)
                else:
                    grammar = dict(grammar or {}, kind=(grammar or {}).get("kind", "tools"), tools=tools)
                    if grammar["kind"] == "tools":
                        grammar["tool_choice"] = choice
                    job = self._with_grammar(self._text_job(prompt, max_new, opts), grammar)
            else:
                job = self._text_job(prompt, max_new, opts)
                if grammar:
                    job = self._with_grammar(job, grammar)
            stops = stops + [s for s in self.markup.stops if s not in stops]
        except BadRequest as e:
            return error_response(str(e), e.status, e.param)
        job["max_default"] = self._max_default(body)
        return await self._answer(request, body, job, stops, chat=True, tools=bool(tools))

    def _call_prefill(self, offered):
        """The start of a reply that must be a call. Where the call opener is the reply's message
        marker, the engine reads that marker outside the grammar, whose JSON answer could follow
        it as well as a call: the grammar's bare tool name after it leaves only the call, when
        there is one tool to call."""
        tc = self.markup.tool_call
        opener = Prompt().markup(tc["call_open"])
        if tc["json_arguments"] and tc["call_open"] == self.markup.message_start and len(offered) == 1:
            name = tool_name(offered[0])
            if isinstance(name, str) and name:
                return opener.markup(tc["name_open"]).plain(name)
        return opener

    def _format_grammar(self, rf):
        kind = rf.get("type") if isinstance(rf, dict) else None
        if kind == "text":
            return None
        if kind == "json_object":
            return {"kind": "json_object"}
        if kind == "json_schema":
            spec = rf.get("json_schema")
            schema = spec.get("schema") if isinstance(spec, dict) else None
            if schema is None:
                raise BadRequest("response_format json_schema needs json_schema.schema", "response_format")
            return {"kind": "json_schema", "schema": schema}
        raise BadRequest("'response_format' type must be text, json_object or json_schema", "response_format")

    # ---- engine lines ----

    def _text_job(self, text, max_new, opts):
        """A text prompt's job: a completion's whole text as the client gave it (its special
        tokens' texts read as such), or a chat's Prompt, whose client parts are read as plain text."""
        if not self.engine.text_prompts:
            raise BadRequest("this pack has no tokenizer tables the engine can read: give token ids", "prompt")
        plain = []
        if isinstance(text, Prompt):
            text, plain = text.text(), text.ranges()
        data = text.encode("utf-8")
        return {"opts": list(opts), "max_new": max_new, "text": data, "prefill": "", "plain": plain}

    def _ids_job(self, ids, max_new, opts):
        return {"opts": list(opts), "max_new": max_new, "ids": ids, "prefill": ""}

    def _forced_job(self, prompt, prefill, max_new, opts, grammar):
        """prefill: the reply's start, a Prompt (a tool name in it is the client's plain text)."""
        job = self._text_job(Prompt().add(prompt).add(prefill), max_new, opts)
        job.update(prefill=prefill.text(), cut=len(prompt.text().encode("utf-8")), count_prefix=prompt,
                   grammar=grammar)
        return job

    def _with_grammar(self, job, grammar):
        if grammar:
            self._need_grammar()
            job["grammar"] = grammar
        return job

    def _need_grammar(self):
        # An engine without its grammar would serve the request unconstrained.
        if not self.grammar_on:
            raise BadRequest("response_format and tools need the engine's grammar (--grammar on), which "
                             "needs a pack with the tables tokenizer/vocab.json and tokenizer/token_type.json")

    async def _start(self, job):
        opts = list(job["opts"])
        if job.get("grammar"):
            opts.append(grammar_option(job["grammar"]))
        if job.get("count_prefix") is not None:
            prefix = job["count_prefix"]
            opts.append(f"gprompt={await self.engine.count_tokens(prefix.text(), prefix.ranges())}")
        max_new = job["max_new"]
        if job.get("max_default"):
            # A reply whose length the client left open runs to the server's default or to the
            # context's end, whichever comes first, rather than being refused for the context: the
            # engine clips a text request's length to the room its prompt leaves (clip=1); an id
            # prompt's room is known here (the engine keeps the context's last 8 positions).
            if "text" in job:
                opts.append("clip=1")
            elif self.engine.context - len(job["ids"]) - CONTEXT_RESERVE >= 1:
                max_new = min(max_new, self.engine.context - len(job["ids"]) - CONTEXT_RESERVE)
        batch = self.engine.slots > 0
        if "text" in job:
            data = job["text"]
            cut = f" cut={job['cut']}" if job.get("cut") else ""
            plain = plain_option(job.get("plain"))
            def line(slot):
                head = f"BGENT {slot} {max_new}" if batch else f"GENT {max_new}"
                return " ".join([head] + opts + [str(len(data))]) + plain + cut
            return await self.engine.submit(line, data)
        ids = ",".join(str(i) for i in job["ids"])
        def line(slot):
            head = f"BGEN {slot} {max_new}" if batch else f"GEN {max_new}"
            return " ".join([head] + opts + [ids])
        return await self.engine.submit(line)

    async def _answer(self, request, body, request_job, stops, chat, tools=False):
        stream = _flag(body, "stream")
        rid = ("chatcmpl-" if chat else "cmpl-") + uuid.uuid4().hex[:24]
        try:
            job = await self._start(request_job)
        except EngineError as e:
            return error_response(str(e), e.status)
        gen = self._run(job, stops, request_job.get("prefill", ""))
        if not stream:
            watcher = asyncio.create_task(self._watch_disconnect(request, job))
            try:
                result = None
                async for item in gen:
                    if item[0] == "done":
                        result = item
            except EngineError as e:
                return error_response(str(e), e.status)
            finally:
                watcher.cancel()
            return JSONResponse(self._whole(rid, chat, result, tools, body))
        # The stream's head waits for the request's first piece (or its end): a request the engine
        # refuses (a sampling range, the context, the grammar) is answered with its status, as a
        # whole reply is, not with a stream that holds only the error.
        watcher = asyncio.create_task(self._watch_disconnect(request, job))
        try:
            first = await gen.__anext__()
        except EngineError as e:
            watcher.cancel()
            return error_response(str(e), e.status)
        except BaseException:
            watcher.cancel()
            raise
        return StreamingResponse(self._sse(rid, chat, job, _after(first, gen), body, watcher),
                                 media_type="text/event-stream")

    async def _run(self, job, stops, prefill):
        """Yields ("text", piece, logprobs) as the reply grows (the log-probabilities of the tokens
        read since the last piece), then ("done", text, ids, finish, usage, logprobs). A stop text
        found in the reply ends it there (its slot is stopped)."""
        decoder = TextStream(self.vocab)
        self.vocab.hidden = set(self.engine.eos_ids)
        text = ""
        sent = 0
        ids = []
        logprobs = []
        lp_sent = 0
        finish = None
        hold = max((len(s) for s in stops), default=1) - 1
        try:
            while True:
                kind, a, b = await job.events.get()
                if kind == "error":
                    raise EngineError(a, b)
                if kind == "end":
                    finish = {"length": "length", "room": "length"}.get(a, "stop")
                    break
                if finish is not None:
                    continue
                ids.append(a)
                if b is not None:
                    logprobs.append((a, b))
                text += decoder.push(a)
                cut = min((p for p in (text.find(s, max(0, sent - hold)) for s in stops) if p >= 0), default=-1)
                if cut >= 0:
                    text = text[:cut]
                    finish = "stop"
                    self.engine.cancel(job)
                # The tail that could still begin a stop text is held back until it cannot.
                safe = len(text) if finish else max(sent, len(text) - hold)
                if safe > sent:
                    yield ("text", text[sent:safe], logprobs[lp_sent:])
                    sent, lp_sent = safe, len(logprobs)
            if finish != "stop" or not stops:
                text += decoder.flush()
            if len(text) > sent or len(logprobs) > lp_sent:
                yield ("text", text[sent:], logprobs[lp_sent:])
            made = job.engine_generated if job.engine_generated is not None else len(ids)
            usage = {"prompt_tokens": job.prompt_tokens, "completion_tokens": made,
                     "total_tokens": job.prompt_tokens + made}
            yield ("done", prefill + text, ids, finish, usage, logprobs)
        finally:
            if job.phase != "ended":
                self.engine.cancel(job)

    def _logprob_entry(self, lp):
        piece = self.vocab.decode([lp["id"]])
        return piece, lp["logprob"], [(self.vocab.decode([i]), v) for i, v in lp["top"]]

    def _completion_logprobs(self, lps):
        entries = [self._logprob_entry(lp) for _, lp in lps]
        return {"tokens": [t for t, _, _ in entries], "token_logprobs": [v for _, v, _ in entries],
                "top_logprobs": [dict(top) for _, _, top in entries]}

    def _chat_logprob(self, lp):
        # A token's bytes as the vocabulary holds them: a piece of a character that is cut between
        # tokens decodes to U+FFFD as text, and only its own bytes let a client join it again.
        def entry(i, v):
            return {"token": self.vocab.decode([i]), "logprob": v, "bytes": list(self.vocab.token_bytes(i))}
        out = entry(lp["id"], lp["logprob"])
        out["top_logprobs"] = [entry(i, v) for i, v in lp["top"]]
        return out

    def _whole(self, rid, chat, result, tools, body):
        _, text, ids, finish, usage, lps = result
        now = int(time.time())
        if chat:
            message = {"role": "assistant", "content": text}
            if self.markup is not None:
                reasoning, answer = self.markup.split_reasoning(text)
                if reasoning is not None:
                    message["reasoning_content"] = reasoning
                if reasoning is not None or answer != text:
                    message["content"] = answer.strip()
                if tools:
                    content, calls = self.markup.parse_calls(message["content"], body.get("tools"))
                    if calls:
                        message["content"] = content or None
                        message["tool_calls"] = [{"id": "call_" + uuid.uuid4().hex[:16], "type": "function",
                                                  "function": c} for c in calls]
                        finish = "tool_calls"
            choice = {"index": 0, "message": message, "finish_reason": finish, "token_ids": ids}
            if wants_logprobs(body, chat):
                choice["logprobs"] = {"content": [self._chat_logprob(lp) for _, lp in lps]}
            return {"id": rid, "object": "chat.completion", "created": now, "model": self.model_name,
                    "choices": [choice], "usage": usage}
        choice = {"index": 0, "text": text, "finish_reason": finish, "logprobs": None, "token_ids": ids}
        if wants_logprobs(body, chat):
            choice["logprobs"] = self._completion_logprobs(lps)
        return {"id": rid, "object": "text_completion", "created": now, "model": self.model_name,
                "choices": [choice], "usage": usage}

    async def _sse(self, rid, chat, job, gen, body, watcher):
        now = int(time.time())
        kind = "chat.completion.chunk" if chat else "text_completion"

        def event(delta=None, finish=None, extra=None, lps=None):
            if chat:
                choice = {"index": 0, "delta": delta or {}, "finish_reason": finish}
                if lps:
                    choice["logprobs"] = {"content": [self._chat_logprob(lp) for _, lp in lps]}
            else:
                choice = {"index": 0, "text": (delta or {}).get("content", ""), "finish_reason": finish,
                          "logprobs": self._completion_logprobs(lps) if lps else None}
            chunk = {"id": rid, "object": kind, "created": now, "model": self.model_name, "choices": [choice]}
            chunk.update(extra or {})
            return "data: " + json.dumps(chunk, ensure_ascii=False) + "\n\n"

        want_lps = wants_logprobs(body, chat)
        try:
            if chat:
                yield event({"role": "assistant", "content": ""})
            async for item in gen:
                if item[0] == "text":
                    yield event({"content": item[1]}, lps=item[2] if want_lps else None)
                else:
                    _, _, ids, finish, usage, _ = item
                    extra = {"usage": usage} if _object(body, "stream_options").get("include_usage") else {}
                    yield event(None, finish, dict(extra, token_ids=ids))
            yield "data: [DONE]\n\n"
        except EngineError as e:
            yield "data: " + json.dumps({"error": {"message": str(e), "type": "server_error",
                                                   "param": None, "code": None}}) + "\n\n"
        finally:
            watcher.cancel()
            if job.phase != "ended":
                self.engine.cancel(job)

    async def _watch_disconnect(self, request, job):
        # A client that goes away stops its slot at once, not at the next token written to it.
        with contextlib.suppress(asyncio.CancelledError, ClientDisconnect):
            while job.phase != "ended":
                message = await request.receive()
                if message["type"] == "http.disconnect":
                    self.engine.cancel(job)
                    return


async def _after(first, gen):
    """The items of gen with first, taken from it already, in front."""
    yield first
    async for item in gen:
        yield item


# ---- command line and configuration ----

def engine_flags(table):
    flags = []
    for k, v in table.items():
        flag = "--" + k.replace("_", "-")
        if isinstance(v, bool):
            flags += [flag, "on" if v else "off"]
        else:
            flags += [flag, str(v)]
    return flags


def parse_args(argv):
    p = argparse.ArgumentParser(prog="trevik serve", description=__doc__.splitlines()[0])
    p.add_argument("--engine-bin", required=True)
    p.add_argument("--model")
    p.add_argument("--config")
    p.add_argument("--host")
    p.add_argument("--port", type=int)
    p.add_argument("--api-key")
    p.add_argument("--model-name")
    args, engine_args = p.parse_known_args(argv)
    config = {}
    if args.config:
        try:
            with open(args.config, "rb") as f:
                config = tomllib.load(f)
        except (OSError, tomllib.TOMLDecodeError) as e:
            p.error(f"cannot read {args.config}: {e}")
    server = config.get("server", {})
    model = args.model or server.get("model")
    if model and not args.model and not os.path.isabs(model):  # relative to the configuration file
        model = os.path.join(os.path.dirname(os.path.abspath(args.config)), model)
    settings = {
        "model": model,
        "host": args.host or server.get("host", "127.0.0.1"),
        "port": args.port if args.port is not None else int(server.get("port", 8000)),
        "api_key": args.api_key or server.get("api_key") or os.environ.get("TREVIK_API_KEY"),
        "model_name": args.model_name or server.get("model_name"),
        "engine_bin": args.engine_bin,
        "engine_args": engine_flags(config.get("engine", {})) + list(server.get("engine_args", [])) + engine_args,
    }
    if not settings["model"]:
        p.error("no model: give a pack (trevik serve PACK) or [server] model in the configuration")
    if settings["host"] not in LOOPBACK and not settings["api_key"]:
        p.error(f"listening on {settings['host']} needs an API key (--api-key or [server] api_key)")
    return settings


def engine_argv(settings, pack):
    argv = [settings["engine_bin"], "--serve", "--model", settings["model"]]
    extra = settings["engine_args"]
    if "--grammar" not in extra and pack.has_grammar_tables():
        argv += ["--grammar", "on"]
    return argv + extra


def main(argv=None):
    logging.basicConfig(level=logging.INFO, format="trevik serve: %(message)s")
    settings = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        pack = Pack(settings["model"])
    except PackError as e:
        print(f"trevik serve: {e}", file=sys.stderr)
        return 1
    name = settings["model_name"] or os.path.splitext(os.path.basename(settings["model"]))[0]
    engine = Engine(engine_argv(settings, pack))
    server = Server(engine, pack, name, settings["api_key"])
    config = uvicorn.Config(server.app(), host=settings["host"], port=settings["port"], log_level="warning",
                            lifespan="off")
    web = uvicorn.Server(config)

    async def run():
        try:
            await engine.start()
        except EngineError as e:
            log.error("%s", e)
            return 1
        log.info("serving %s on http://%s:%d/v1 (%d batch slots)", name, settings["host"], settings["port"],
                 engine.slots)
        try:
            await web.serve()
        except KeyboardInterrupt:  # the interrupt the web server hands on once it has stopped
            pass
        finally:
            await engine.stop()
        return 0

    # A terminate request ends the server as an interrupt does: the engine is stopped, the code is 0.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        return asyncio.run(run())
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
