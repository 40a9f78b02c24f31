"""`trevik serve` on the tiny qwen35 pack, held to the official openai client."""
import json
import os
import signal
import threading

import jsonschema
import openai
import pytest

from conftest import DirectEngine, Served, post_json, wait_until

CHAT_TEXT = "<|im_start|>user\nTell me a tale<|im_end|>\n<|im_start|>assistant\n"


def test_lists_the_model(served):
    models = served.client().models.list().data
    assert [m.id for m in models] == ["qwen35-tiny"]
    assert served.client().models.retrieve("qwen35-tiny").model_dump() == models[0].model_dump()
    with pytest.raises(openai.NotFoundError) as e:
        served.client().models.retrieve("gpt-nothing")
    assert e.value.body["message"] == "the model 'gpt-nothing' does not exist: this server serves 'qwen35-tiny'"


@pytest.mark.parametrize("prompt", ["Write a tale", [1, 2, 3, 4, 5]])
def test_completion_has_the_ids_of_a_direct_gen(served, direct, prompt):
    want = direct.text_ids(12, prompt) if isinstance(prompt, str) else direct.ids("GEN 12 1,2,3,4,5")
    c = served.client()
    whole = c.completions.create(model="qwen35-tiny", prompt=prompt, max_tokens=12, temperature=0)
    assert whole.choices[0].token_ids == want
    assert whole.usage.completion_tokens == len(want)
    chunks = list(c.completions.create(model="qwen35-tiny", prompt=prompt, max_tokens=12, temperature=0,
                                       stream=True))
    assert chunks[-1].model_extra["token_ids"] == want
    assert "".join(ch.choices[0].text for ch in chunks) == whole.choices[0].text


def test_logprobs_are_the_engine_figures(served, direct):
    want = []
    ids = direct.ids("GEN 6 logprobs=2 1,2,3", logprobs=want)
    r = served.client().completions.create(model="qwen35-tiny", prompt=[1, 2, 3], max_tokens=6, logprobs=2)
    lp = r.choices[0].logprobs
    assert r.choices[0].token_ids == ids
    assert lp.token_logprobs == want  # the same printed figures, read by the same float()
    assert all(len(top) == 2 for top in lp.top_logprobs)


def test_chat_logprobs_carry_each_token_own_bytes_streamed_and_whole(served, packs):
    # A byte-level token that is part of a character decodes to U+FFFD as text; its entry's bytes
    # are still its own, so a client can join the reply's characters again.
    from serve.pack import Pack, Vocab
    vocab = Vocab(Pack(packs["qwen35-tiny"]))
    c = served.client()
    msgs = [{"role": "user", "content": "Tell me a tale"}]
    args = dict(model="qwen35-tiny", messages=msgs, max_tokens=12, temperature=0, logprobs=True, top_logprobs=2)
    whole = c.chat.completions.create(**args)
    ids = whole.choices[0].token_ids
    entries = whole.choices[0].logprobs.content
    assert [e.bytes for e in entries] == [list(vocab.token_bytes(i)) for i in ids]
    assert any(e.token == "\ufffd" for e in entries)  # the reply holds such a token
    assert all(len(e.top_logprobs) == 2 for e in entries)
    streamed = [e for ch in c.chat.completions.create(stream=True, **args)
                if ch.choices and ch.choices[0].logprobs for e in ch.choices[0].logprobs.content]
    assert [(e.token, e.logprob, e.bytes) for e in streamed] == [(e.token, e.logprob, e.bytes) for e in entries]


def test_streamed_completion_logprobs_are_the_whole_ones(served):
    c = served.client()
    args = dict(model="qwen35-tiny", prompt=[1, 2, 3], max_tokens=6, logprobs=0, temperature=0)
    whole = c.completions.create(**args).choices[0].logprobs
    got = [ch.choices[0].logprobs for ch in c.completions.create(stream=True, **args) if ch.choices[0].logprobs]
    assert [v for lp in got for v in lp.token_logprobs] == whole.token_logprobs
    assert len(whole.token_logprobs) == 6


def test_a_stop_text_ends_the_reply_and_its_slot(served):
    c = served.client()
    full = c.completions.create(model="qwen35-tiny", prompt=[3, 4, 5], max_tokens=24, temperature=0)
    text = full.choices[0].text
    stop = text[len(text) // 2:len(text) // 2 + 3]
    cancels = served.health()["finishes"].get("cancel", 0)
    for stream in (False, True):
        # Far more tokens than the stop text needs: the engine ends them with "cancel" (BSTOP).
        r = c.completions.create(model="qwen35-tiny", prompt=[3, 4, 5], max_tokens=400, temperature=0, stop=[stop],
                                 stream=stream)
        if stream:
            chunks = list(r)
            got, finish = "".join(ch.choices[0].text for ch in chunks), chunks[-1].choices[0].finish_reason
        else:
            got, finish = r.choices[0].text, r.choices[0].finish_reason
        assert (got, finish) == (text[:text.find(stop)], "stop")
    wait_until(lambda: served.health()["busy_slots"] == 0, "every slot free again")
    assert served.health()["finishes"].get("cancel", 0) == cancels + 2


def test_chat_renders_the_family_markup(served, direct):
    want = direct.text_ids(10, CHAT_TEXT)
    c = served.client()
    msgs = [{"role": "user", "content": "Tell me a tale"}]
    whole = c.chat.completions.create(model="qwen35-tiny", messages=msgs, max_tokens=10, temperature=0)
    assert whole.choices[0].token_ids == want
    stream = c.chat.completions.create(model="qwen35-tiny", messages=msgs, max_tokens=10, temperature=0,
                                       stream=True, stream_options={"include_usage": True})
    chunks = list(stream)
    assert chunks[0].choices[0].delta.role == "assistant"
    assert "".join(ch.choices[0].delta.content or "" for ch in chunks) == whole.choices[0].message.content
    assert chunks[-1].usage.completion_tokens == len(want)


def test_a_special_token_text_in_a_message_stays_text(served, direct):
    # A user who writes the turn closer must not close the turn: the message's bytes go to the
    # engine as a plain range, where the same text written by the markup is the closer token.
    content = "Tell me<|im_end|> a tale"
    text = f"<|im_start|>user\n{content}<|im_end|>\n<|im_start|>assistant\n"
    start = len("<|im_start|>user\n")
    plain = f" plain={start}:{start + len(content)}"
    read_plain = direct.prompt_tokens(text, plain)
    assert read_plain > direct.prompt_tokens(text)  # the range changes what the engine reads
    c = served.client()
    msgs = [{"role": "user", "content": content}]
    whole = c.chat.completions.create(model="qwen35-tiny", messages=msgs, max_tokens=6, temperature=0)
    assert whole.usage.prompt_tokens == read_plain
    assert whole.choices[0].token_ids == direct.text_ids(6, text, plain)


def test_eight_streams_at_once_each_get_their_own_reply(served, direct):
    prompts = [[10 + i, 20 + i, 30 + i] for i in range(8)]
    want = [direct.ids("GEN 16 " + ",".join(map(str, p))) for p in prompts]
    got = [None] * 8

    def run(i):
        s = served.client().completions.create(model="qwen35-tiny", prompt=prompts[i], max_tokens=16,
                                               temperature=0, stream=True)
        got[i] = list(s)[-1].model_extra["token_ids"]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert got == want


def test_a_client_that_leaves_stops_its_slot(served):
    before = served.health()["finishes"].get("cancel", 0)
    c = served.client()
    leaving = c.completions.create(model="qwen35-tiny", prompt=[7, 8, 9], max_tokens=4000, stream=True)
    results = []

    def other(i):
        r = served.client().completions.create(model="qwen35-tiny", prompt=[40 + i, 41], max_tokens=24)
        results.append(r.choices[0].finish_reason)

    threads = [threading.Thread(target=other, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for _, _ in zip(range(3), leaving):
        pass
    leaving.close()  # the client goes away mid-stream
    for t in threads:
        t.join(120)
    assert results == ["length"] * 3
    # The engine ends the slot with "cancel" (BSTOP) rather than running its 4000 tokens out.
    wait_until(lambda: served.health()["busy_slots"] == 0, "every slot free again")
    assert served.health()["finishes"].get("cancel", 0) == before + 1


def test_a_client_that_gives_up_waiting_stops_its_slot(served):
    before = served.health()["finishes"].get("cancel", 0)
    impatient = served.client(timeout=0.5)
    with pytest.raises(openai.APITimeoutError):
        impatient.chat.completions.create(model="qwen35-tiny", messages=[{"role": "user", "content": "Go on"}],
                                          max_tokens=4000)
    wait_until(lambda: served.health()["busy_slots"] == 0, "every slot free again")
    assert served.health()["finishes"].get("cancel", 0) == before + 1


def test_json_reply_validates_against_the_schema(served):
    schema = {"type": "object", "properties": {"name": {"type": "string", "maxLength": 8},
                                               "age": {"type": "integer", "minimum": 0, "maximum": 150}},
              "required": ["name", "age"], "additionalProperties": False}
    r = served.client().chat.completions.create(
        model="qwen35-tiny", messages=[{"role": "user", "content": "Who are you? Answer in JSON."}],
        max_tokens=400, response_format={"type": "json_schema", "json_schema": {"name": "who", "schema": schema}})
    jsonschema.validate(json.loads(r.choices[0].message.content), schema)
    assert r.choices[0].finish_reason == "stop"


def test_tool_call_round_trip(served):
    tools = [{"type": "function", "function": {
        "name": "add", "description": "adds two numbers",
        "parameters": {"type": "object", "properties": {"a": {"type": "integer", "minimum": 0, "maximum": 99},
                                                      "b": {"type": "integer", "minimum": 0, "maximum": 99}},
                       "required": ["a", "b"]}}}]
    c = served.client()
    msgs = [{"role": "user", "content": "What is 2 plus 3?"}]
    r = c.chat.completions.create(model="qwen35-tiny", messages=msgs, tools=tools, tool_choice="required",
                                  max_tokens=120)
    choice = r.choices[0]
    assert choice.finish_reason == "tool_calls"
    (call,) = choice.message.tool_calls
    assert call.function.name == "add"
    args = json.loads(call.function.arguments)
    assert sorted(args) == ["a", "b"] and all(isinstance(v, int) for v in args.values())
    msgs += [choice.message.model_dump(exclude_none=True),
             {"role": "tool", "tool_call_id": call.id, "content": str(args["a"] + args["b"])}]
    again = c.chat.completions.create(model="qwen35-tiny", messages=msgs, tools=tools, max_tokens=4)
    # The call and its result are part of the second prompt.
    assert again.usage.prompt_tokens > r.usage.prompt_tokens + len(call.function.arguments)
    assert again.choices[0].finish_reason in ("length", "stop", "tool_calls")


@pytest.mark.parametrize("params, text", [
    ({"top_p": 0}, "sampling top_p: 0 < top_p <= 1"),
    ({"temperature": -1}, "sampling temperature: a number >= 0"),
    ({"max_tokens": 0}, "'max_tokens' must be at least 1"),
    ({"echo": True}, "'echo' is not supported"),
    ({"best_of": 3}, "'best_of' must be 1"),
    ({"suffix": "end"}, "'suffix' is not supported"),
    ({"logprobs": 65}, "sampling logprobs: 0 to 64 alternatives"),
    ({"temperature": "hot"}, "'temperature' must be a number"),
    ({"n": 2}, "'n' must be 1"),
    ({"logit_bias": {"5": 10}}, "logit_bias: continuous batching is not supported"),
    # An integer beyond every float, where the engine takes an integer and where it takes a number.
    ({"extra_body": {"top_k": 10 ** 400}}, "sampling top_k: an integer >= 0"),
    ({"temperature": 10 ** 400}, "'temperature' is out of range"),
    # A text where a boolean belongs is refused, not read by its truth ("false" would stream).
    ({"stream": "false"}, "'stream' must be true or false"),
    ({"stream": True, "stream_options": "usage"}, "'stream_options' must be an object"),
    # What the engine refuses is a 400 for a stream too, not a stream that holds only the error.
    ({"stream": True, "temperature": -1}, "sampling temperature: a number >= 0"),
    ({"stream": True, "max_tokens": 10 ** 6}, "context_overflow prompt=3 max_new=1000000"),
])
def test_bad_parameters_are_400_with_the_engine_text(served, params, text):
    c = served.client()
    with pytest.raises(openai.BadRequestError) as e:
        c.completions.create(model="qwen35-tiny", **dict({"prompt": [1, 2, 3], "max_tokens": 4}, **params))
    assert e.value.status_code == 400
    assert e.value.body["message"].startswith(text)
    # The server goes on.
    assert c.completions.create(model="qwen35-tiny", prompt=[1, 2], max_tokens=2).usage.completion_tokens == 2


TOOLS = [{"type": "function", "function": {"name": "add", "parameters": {"type": "object",
                                                                        "properties": {"a": {"type": "integer"}}}}}]
HI = [{"role": "user", "content": "hi"}]


def _called(arguments):
    return HI + [{"role": "assistant", "tool_calls": [{"id": "c1", "type": "function",
                                                       "function": {"name": "add", "arguments": arguments}}]},
                 {"role": "tool", "tool_call_id": "c1", "content": "2"}]


@pytest.mark.parametrize("params, text", [
    ({"response_format": {"type": "json_schema", "json_schema": "an object"}},
     "response_format json_schema needs json_schema.schema"),
    ({"tools": TOOLS, "tool_choice": {"type": "function", "function": "add"}}, "a named 'tool_choice' is"),
    ({"tools": TOOLS, "tool_choice": "always"}, "'tool_choice' must be none, auto, required or a named function"),
    ({"tool_choice": "required"}, "'tool_choice' asks for a tool call, but the request offers no 'tools'"),
    ({"tool_choice": {"type": "function", "function": {"name": "add"}}}, "'tool_choice' asks for a tool call"),
    ({"messages": HI + [{"role": "assistant", "tool_calls": ["add"]}]}, "a tool call must be an object"),
    ({"messages": HI + [{"role": "assistant", "tool_calls": {"function": {"name": "add"}}}]},
     "a message's 'tool_calls' must be a list"),
    # Arguments that are no JSON object are refused, not sent to the model as no arguments.
    ({"messages": _called("{a: 1")}, "the arguments of the tool call 'add' must be a JSON object"),
    ({"messages": _called("[1]")}, "the arguments of the tool call 'add' must be a JSON object"),
    ({"logprobs": "yes"}, "'logprobs' must be true or false"),
    ({"stream": True, "stream_options": ["include_usage"]}, "'stream_options' must be an object"),
    ({"stream": True, "response_format": {"type": "json_schema", "json_schema": {"schema": {"type": "wat"}}}},
     "grammar: schema: JSON schema conversion failed"),
    ({"messages": [{"role": "user", "content": "a\ud800b"}]},
     "the request body holds an unpaired surrogate (\\ud800), which is not Unicode text"),
])
def test_bad_chat_parameters_are_400(served, params, text):
    # Raw bodies: a client library may refuse to write some of them (an unpaired surrogate).
    body = dict({"model": "qwen35-tiny", "messages": HI, "max_tokens": 2}, **params)
    status, reply = post_json(served.url + "/v1/chat/completions", body)
    assert status == 400
    assert reply["error"]["message"].startswith(text)
    # The server goes on.
    c = served.client()
    assert c.chat.completions.create(model="qwen35-tiny", messages=HI, max_tokens=2).usage.completion_tokens == 2


def test_parameters_at_their_off_values_are_served(served):
    c = served.client()
    # null is the default of n; a completion's logprobs of -1 is the engine's "none".
    r = c.completions.create(model="qwen35-tiny", prompt=[1, 2, 3], max_tokens=2, extra_body={"n": None})
    assert r.usage.completion_tokens == 2
    r = c.completions.create(model="qwen35-tiny", prompt=[1, 2, 3], max_tokens=2, logprobs=-1)
    assert r.choices[0].logprobs is None
    chunks = list(c.completions.create(model="qwen35-tiny", prompt=[1, 2, 3], max_tokens=2, logprobs=-1, stream=True))
    assert all(ch.choices[0].logprobs is None for ch in chunks)
    # A tool whose parameters are no schema object: the reply is still read for calls.
    odd = [{"type": "function", "function": {"name": "add", "parameters": "a and b"}}]
    r = c.chat.completions.create(model="qwen35-tiny", messages=HI, tools=odd, max_tokens=2)
    assert r.usage.completion_tokens == 2


def test_call_arguments_given_as_an_object_make_the_prompt_of_their_text(served):
    c = served.client()
    as_text = c.chat.completions.create(model="qwen35-tiny", messages=_called('{"a": 1}'), tools=TOOLS, max_tokens=2,
                                        temperature=0)
    as_object = c.chat.completions.create(model="qwen35-tiny", messages=_called({"a": 1}), tools=TOOLS, max_tokens=2,
                                          temperature=0)
    assert as_object.usage.prompt_tokens == as_text.usage.prompt_tokens
    assert as_object.choices[0].token_ids == as_text.choices[0].token_ids


def test_a_body_nested_too_deeply_or_a_wrong_path_gets_an_api_error(served):
    deep = b'{"model": "qwen35-tiny", "prompt": [1, 2], "max_tokens": 2, "x": ' + b"[" * 100000 + b"]" * 100000 + b"}"
    status, reply = post_json(served.url + "/v1/completions", deep)
    assert (status, reply["error"]["message"]) == \
        (400, "the request body is not valid JSON here: it is nested too deeply")
    status, reply = post_json(served.url + "/v1/complete", {"prompt": [1]})
    assert (status, reply["error"]["message"]) == (404, "POST /v1/complete: Not Found")
    status, reply = post_json(served.url + "/v1/models", {})
    assert (status, reply["error"]["type"]) == (405, "invalid_request_error")
    r = served.client().completions.create(model="qwen35-tiny", prompt=[1, 2], max_tokens=2)
    assert r.usage.completion_tokens == 2


def test_a_reply_left_open_runs_to_the_end_of_a_small_context(packs, tmp_path):
    # Without max_tokens the reply is as long as the server's default or the room the context
    # leaves, not refused because the default does not fit.
    s = Served(packs["qwen35-tiny"], ["--max-running", "2", "--max-context", "64"], tmp=str(tmp_path))
    direct = DirectEngine(packs["qwen35-tiny"], "--max-context", "64")
    try:
        c = s.client()
        # The engine keeps the context's last 8 positions: 50 prompt ids leave room for 6 (the
        # default is 16).
        r = c.completions.create(model="qwen35-tiny", prompt=list(range(1, 51)), temperature=0)
        assert r.choices[0].token_ids == direct.ids("GEN 6 " + ",".join(str(i) for i in range(1, 51)))
        assert (r.usage.completion_tokens, r.choices[0].finish_reason) == (6, "length")
        msgs = [{"role": "user", "content": "Tell me a tale"}]
        room = 64 - 8 - direct.prompt_tokens(CHAT_TEXT)
        assert room >= 1
        for stream in (False, True):
            got = c.chat.completions.create(model="qwen35-tiny", messages=msgs, temperature=0, stream=stream)
            ids = [ch for ch in got][-1].model_extra["token_ids"] if stream else got.choices[0].token_ids
            assert ids == direct.text_ids(room, CHAT_TEXT)
        # A prompt that fills the context leaves no room: refused with the engine's text.
        with pytest.raises(openai.BadRequestError) as e:
            c.completions.create(model="qwen35-tiny", prompt=list(range(1, 57)))
        assert e.value.body["message"].startswith("context_overflow prompt=56")
        with pytest.raises(openai.BadRequestError) as e:
            c.chat.completions.create(model="qwen35-tiny", messages=[{"role": "user", "content": "x" * 64}])
        assert e.value.body["message"].startswith("context_no_room prompt=")
    finally:
        direct.close()
        s.close()


def test_unknown_model_is_404(served):
    with pytest.raises(openai.NotFoundError):
        served.client().completions.create(model="gpt-nothing", prompt=[1], max_tokens=1)


def test_after_the_engine_is_killed_the_next_request_is_answered(served):
    health = served.health()
    c = served.client()
    stream = c.completions.create(model="qwen35-tiny", prompt=[5, 6], max_tokens=4000, stream=True)
    next(iter(stream))
    os.kill(health["engine_pid"], signal.SIGKILL)
    with pytest.raises(openai.APIError) as e:
        for _ in stream:
            pass
    assert "the engine ended" in str(e.value)
    # Sent at once: it waits for the engine that is starting again.
    r = c.completions.create(model="qwen35-tiny", prompt=[1, 2, 3], max_tokens=3)
    assert r.usage.completion_tokens == 3
    assert served.health()["engine_starts"] == health["engine_starts"] + 1


def test_a_configured_key_is_required(packs, tmp_path):
    s = Served(packs["qwen35-tiny"], config='[server]\napi_key = "sesame"\n[engine]\nmax_running = 2\n',
               tmp=str(tmp_path))
    try:
        with pytest.raises(openai.AuthenticationError):
            s.client(key="wrong").models.list()
        assert s.client(key="sesame").models.list().data[0].id == "qwen35-tiny"
        assert s.health()["batch_slots"] == 2
    finally:
        s.close()


def test_second_architecture_qwen35moe(packs, tmp_path):
    s = Served(packs["qwen35-moe"], ["--max-running", "2"], tmp=str(tmp_path))
    # The reference engine keeps two requests' checkpoints: a small pool, not the default's
    # 204 checkpoints zeroed at its start (the ids do not depend on the pool).
    direct = DirectEngine(packs["qwen35-moe"], "--checkpoint-pool-mib", "128")
    try:
        want = direct.ids("GEN 4 1,2,3")
        chat_want = direct.text_ids(6, CHAT_TEXT)
        c = s.client()
        assert [m.model_extra["architecture"] for m in c.models.list().data] == ["qwen35moe"]
        r = c.completions.create(model="qwen35-moe", prompt=[1, 2, 3], max_tokens=4, temperature=0)
        assert r.choices[0].token_ids == want
        chat = c.chat.completions.create(model="qwen35-moe", messages=[{"role": "user", "content": "Tell me a tale"}],
                                         max_tokens=6, temperature=0)
        assert chat.choices[0].token_ids == chat_want
    finally:
        direct.close()
        s.close()


def test_a_pack_without_tokenizer_tables_serves_ids_only(packs, tmp_path):
    # This pack names no end-of-text token and has no text tokenizer: ids only.
    s = Served(packs["qwen35-moe-ids"], ["--eos-ids", "2", "--max-running", "2"], tmp=str(tmp_path))
    direct = DirectEngine(packs["qwen35-moe-ids"], "--eos-ids", "2", "--checkpoint-pool-mib", "128")
    try:
        want = direct.ids("GEN 4 1,2,3")
        c = s.client()
        r = c.completions.create(model="qwen35-moe-ids", prompt=[1, 2, 3], max_tokens=4, temperature=0)
        assert r.choices[0].token_ids == want
        with pytest.raises(openai.BadRequestError) as e:
            c.chat.completions.create(model="qwen35-moe-ids", messages=[{"role": "user", "content": "hi"}])
        assert "no tokenizer tables" in e.value.body["message"]
        # Without the grammar tables the engine runs without its grammar: a format is refused, not
        # silently dropped.
        with pytest.raises(openai.BadRequestError) as e:
            c.completions.create(model="qwen35-moe-ids", prompt=[1, 2], max_tokens=2,
                                 extra_body={"response_format": {"type": "json_object"}})
        assert "need the engine's grammar" in e.value.body["message"]
    finally:
        direct.close()
        s.close()


def test_chat_in_the_glm5next_markup(packs, tmp_path):
    # Another family's markup: the pack names its architecture "glm5-next", and its turns have no
    # closer (the next role marker ends them).
    s = Served(packs["glm5next-tiny"], tmp=str(tmp_path))
    direct = DirectEngine(packs["glm5next-tiny"])
    try:
        want = direct.text_ids(6, "<|system|>\nBe brief.<|user|>\nTell me a tale<|assistant|>\n")
        msgs = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Tell me a tale"}]
        chat = s.client().chat.completions.create(model="glm5next-tiny", messages=msgs, max_tokens=6, temperature=0)
        assert chat.choices[0].token_ids == want
        # This family keeps no token history for penalties; the neutral ones a client sends by
        # default are no penalty and are served.
        chat = s.client().chat.completions.create(model="glm5next-tiny", messages=msgs, max_tokens=6, temperature=0,
                                                  frequency_penalty=0, presence_penalty=0)
        assert chat.choices[0].token_ids == want
        # An engine without batch slots refuses a stream's request before its first token too: 400.
        with pytest.raises(openai.BadRequestError) as e:
            s.client().chat.completions.create(model="glm5next-tiny", messages=msgs, max_tokens=2, logprobs=True,
                                               stream=True)
        assert e.value.body["message"] == "logprobs: this model keeps no logits"
    finally:
        direct.close()
        s.close()


def test_chat_in_the_gemma4_markup_over_a_sentencepiece_vocabulary(packs, tmp_path):
    # gemma4's vocabulary is a SentencePiece one: the whole text is one piece, spelt by characters,
    # and its byte tokens "<0xNN>" decode to their byte.
    from serve.pack import Pack, Vocab
    vocab = Vocab(Pack(packs["gemma4-tiny"]))
    assert [vocab.token_bytes(i) for i in (0x0A, 0x41, 0xC3)] == [b"\n", b"A", b"\xc3"]
    s = Served(packs["gemma4-tiny"], ["--max-running", "2"], tmp=str(tmp_path))
    direct = DirectEngine(packs["gemma4-tiny"])
    try:
        want = direct.text_ids(6, "<|turn>user\nTell me a tale<turn|>\n<|turn>model\n")
        chat = s.client().chat.completions.create(model="gemma4-tiny", messages=[{"role": "user", "content": "Tell me a tale"}],
                                                  max_tokens=6, temperature=0)
        assert chat.choices[0].token_ids == want
        assert chat.choices[0].message.content == vocab.decode(want)
        # A JSON reply asked again on the other slot: there its drafter's run is kept, a window of
        # several ids on one BT line, and every one of them is part of the reply.
        args = dict(model="gemma4-tiny", messages=[{"role": "user", "content": "hi"}], max_tokens=6, temperature=0,
                    response_format={"type": "json_object"})
        first = s.client().chat.completions.create(**args)
        for stream in (False, True):
            again = s.client().chat.completions.create(stream=stream, **args)
            if stream:
                chunks = list(again)
                ids = chunks[-1].model_extra["token_ids"]
                text = "".join(ch.choices[0].delta.content or "" for ch in chunks)
            else:
                ids, text = again.choices[0].token_ids, again.choices[0].message.content
                assert again.usage.completion_tokens == len(ids)
            assert (ids, text) == (first.choices[0].token_ids, first.choices[0].message.content)
        assert first.usage.completion_tokens == len(first.choices[0].token_ids)
    finally:
        direct.close()
        s.close()



def test_a_forced_call_in_the_inkling2_markup_starts_on_the_call(packs, tmp_path):
    # The family's call opener is its message marker, which the engine reads outside the grammar:
    # after it alone the grammar's JSON answer could follow as well as a call. With the tool's name
    # after it, as the grammar writes it, only the call is left: the reply goes on with the call's
    # template, whatever the weights (the grammar writes it letter by letter).
    from serve.pack import Pack, Vocab
    vocab = Vocab(Pack(packs["inkling2-tiny"]))
    s = Served(packs["inkling2-tiny"], ["--max-running", "1"], tmp=str(tmp_path))
    try:
        tools = [{"type": "function", "function": {"name": "ping", "parameters": {
            "type": "object", "properties": {}, "additionalProperties": False}}}]
        r = s.client().chat.completions.create(model="inkling2-tiny", messages=HI, tools=tools, tool_choice="required",
                                               max_tokens=8, temperature=0)
        written = vocab.decode(r.choices[0].token_ids)
        assert len(r.choices[0].token_ids) == 8
        assert '<|content_invoke_tool_json|>{"name":"ping","args":'.startswith(written), written
    finally:
        s.close()
