"""The server's own command line and configuration, and its reading of packs and of the engine's
reply lines (no engine)."""
import asyncio
import types

import pytest

from serve import server
from serve.engine import Engine, Job
from serve.markup import markup_for
from serve.pack import TextStream


def test_listening_beyond_loopback_needs_a_key(capsys):
    with pytest.raises(SystemExit) as e:
        server.parse_args(["--engine-bin", "trevik", "--model", "m.trevik", "--host", "0.0.0.0"])
    assert e.value.code == 2
    assert "needs an API key" in capsys.readouterr().err
    s = server.parse_args(["--engine-bin", "trevik", "--model", "m.trevik", "--host", "0.0.0.0", "--api-key", "k"])
    assert s["host"] == "0.0.0.0" and s["api_key"] == "k"
    assert server.parse_args(["--engine-bin", "t", "--model", "m"])["host"] == "127.0.0.1"


def test_engine_flags_from_the_configuration_and_the_command_line(tmp_path):
    cfg = tmp_path / "c.toml"
    cfg.write_text('[server]\nmodel = "p.trevik"\nport = 9001\n[engine]\nmax_context = 4096\nreproducible = true\n')
    s = server.parse_args(["--engine-bin", "t", "--config", str(cfg), "--max-running", "3"])
    assert s["model"] == str(tmp_path / "p.trevik") and s["port"] == 9001
    assert s["engine_args"] == ["--max-context", "4096", "--reproducible", "on", "--max-running", "3"]


def test_grammar_blanks_are_escaped():
    opt = server.grammar_option({"kind": "json_schema", "schema": {"description": "a b"}})
    assert " " not in opt and "a\\u0020b" in opt


def test_sampling_options_map_onto_request_options():
    body = {"temperature": 0.5, "top_p": 0.9, "top_k": 40, "min_p": 0.1, "frequency_penalty": 0.2,
            "seed": 7, "logit_bias": {"5": -100}}
    opts = server.engine_options(body, chat=False)
    assert opts == ["temperature=0.5", "top_p=0.9", "top_k=40", "min_p=0.1", "penalty_freq=0.2", "seed=7",
                    "penalty_last_n=256", "logit_bias=5:-100.0"]
    assert server.engine_options({"logprobs": True, "top_logprobs": 3}, chat=True) == ["logprobs=3"]
    # The neutral penalties clients send by default ask for no window of past tokens.
    neutral = {"frequency_penalty": 0, "presence_penalty": 0.0, "repetition_penalty": 1}
    assert not any(o.startswith("penalty_last_n") for o in server.engine_options(neutral, chat=True))
    assert "penalty_last_n=256" in server.engine_options(dict(neutral, repetition_penalty=1.1), chat=True)


def test_a_call_in_the_family_markup_is_read_back():
    m = markup_for("qwen35")
    # The JSON-valued parameter as the engine's tagged markup writes it, then a text-valued one.
    text = ("sure\n<tool_call>\n<function=add>\n<parameter=a>\n2\n</parameter>\n"
            "<parameter=note>\nhi there\n</parameter>\n</function>\n</tool_call>")
    content, calls = m.parse_calls(text)
    assert content == "sure"
    assert calls == [{"name": "add", "arguments": '{"a": 2, "note": "hi there"}'}]
    assert m.parse_calls(m.write_call({"function": calls[0]}))[1] == calls


@pytest.mark.parametrize("text, want", [
    ("<think>plan</think>answer", ("plan", "answer")),
    ("plan</think>answer", ("plan", "answer")),  # the opener was part of the prompt
    ("just text", (None, "just text")),
    ("<think>cut short", ("cut short", "")),
])
def test_reasoning_is_split_from_the_answer(text, want):
    assert markup_for("qwen35").split_reasoning(text) == want


class _Vocab:
    def token_bytes(self, i):
        return "é€".encode()[i:i + 1]


def test_text_stream_holds_back_a_split_character():
    s = TextStream(_Vocab())
    assert [s.push(i) for i in range(5)] == ["", "é", "", "", "€"]


def test_a_slot_line_with_several_ids_gives_each_with_its_own_logprobs():
    # A window that keeps a drafted run writes one BP line for each id, then one BT line of them all.
    async def run():
        engine = Engine(["trevik"])
        job = Job("BGEN 2 8 1")
        job.slot, job.generation = 2, engine.generation
        engine._by_slot[2] = job
        for line in ["BP 2 7 -0.5 7:-0.5 9:-1.5", "BP 2 9 -0.25 9:-0.25 7:-2", "BT 2 7 9", "BT 2 4",
                     "BDONE 2 3 length"]:
            engine._dispatch(line)
        out = []
        while not job.events.empty():
            out.append(job.events.get_nowait())
        return out, job.engine_generated
    events, generated = asyncio.run(run())
    assert events == [("token", 7, {"id": 7, "logprob": -0.5, "top": [(7, -0.5), (9, -1.5)]}),
                      ("token", 9, {"id": 9, "logprob": -0.25, "top": [(9, -0.25), (7, -2.0)]}),
                      ("token", 4, None), ("end", "length", None)]
    assert generated == 3


def test_a_forced_call_starts_with_the_opener_and_one_tool_name_as_plain_text():
    def prefill(family, tools):
        return server.Server._call_prefill(types.SimpleNamespace(markup=markup_for(family)), tools)
    one = [{"type": "function", "function": {"name": "<|end_message|>"}}]
    p = prefill("inkling2", one)
    # The client's name is plain text: a special token's text there stays text.
    assert (p.text(), p.ranges()) == ("<|message_model|><|end_message|>", [(17, 32)])
    two = one + [{"type": "function", "function": {"name": "other"}}]
    assert (prefill("inkling2", two).text(), prefill("inkling2", two).ranges()) == ("<|message_model|>", [])
    # A family whose opener is no message marker: the opener alone leaves only calls.
    assert (prefill("qwen35", one).text(), prefill("qwen35", one).ranges()) == ("<tool_call>\n", [])
