"""Each family's chat markup: a conversation rendered as the family writes it, tool calls read
back out of replies written as the engine's tool grammar writes them, and the reasoning split
(no engine)."""
import json

import pytest

from serve.markup import hy_variant, markup_for

# A vocabulary of the hy4flash family whose tags carry the suffix ":v2".
HY_VOCAB = {"a": 0, "<think:v2>": 1, "<\uff5chy_start:v2\uff5c>": 2, "<\uff5chy_end:v2\uff5c>": 3}

CONVERSATION = [
    {"role": "system", "content": "Be brief."},
    {"role": "user", "content": "Add 2 and 3"},
    # The arguments out of name order: the families that sort them write "a" first.
    {"role": "assistant", "content": "Sure.", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "add", "arguments": '{"note": "x y", "a": 2}'}}]},
    {"role": "tool", "tool_call_id": "c1", "content": "5"},
]

DS = "\uff5cDSML\uff5c"
EOS = "<\uff5cend\u2581of\u2581sentence\uff5c>"

RENDERED = {
    "qwen35": "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nAdd 2 and 3<|im_end|>\n"
              "<|im_start|>assistant\nSure.\n<tool_call>\n<function=add>\n<parameter=note>\nx y\n</parameter>\n"
              "<parameter=a>\n2\n</parameter>\n</function>\n</tool_call><|im_end|>\n"
              "<|im_start|>user\n<tool_response>\n5\n</tool_response><|im_end|>\n<|im_start|>assistant\n",
    "deepseek41": f"Be brief.<\uff5cUser\uff5c>Add 2 and 3<\uff5cAssistant\uff5c>Sure.\n<{DS} calls>\n"
                  f"<{DS} invoke name=\"add\">\n<{DS} parameter name=\"note\" string=\"true\">x y</{DS} parameter>\n"
                  f"<{DS} parameter name=\"a\" string=\"false\">2</{DS} parameter>\n</{DS} invoke>\n</{DS} calls>"
                  f"{EOS}<\uff5cUser\uff5c><tool_response>\n5\n</tool_response><\uff5cAssistant\uff5c>",
    "ernie55": "<|ernie:im_start|>system\nBe brief.<|ernie:im_end|>\n<|ernie:im_start|>user\nAdd 2 and 3"
               "<|ernie:im_end|>\n<|ernie:im_start|>assistant\nSure.\n<ernie:tool_call>\n<invoke name=\"add\">"
               "<parameter name=\"a\">2</parameter><parameter name=\"note\">x y</parameter></invoke>\n"
               "</ernie:tool_call><|ernie:im_end|>\n<|ernie:im_start|>user\n<tool_response>\n5\n</tool_response>"
               "<|ernie:im_end|>\n<|ernie:im_start|>assistant\n",
    # The result goes into the model's turn, which stays open for the reply to go on.
    "gemma4": "<|turn>system\nBe brief.<turn|>\n<|turn>user\nAdd 2 and 3<turn|>\n<|turn>model\nSure.\n"
              "<|tool_call>call:add{a:2,note:<|\"|>x y<|\"|>}<tool_call|><|tool_response>5<tool_response|>",
    "glm5next": "<|system|>\nBe brief.<|user|>\nAdd 2 and 3<|assistant|>\nSure.\n<tool_call>add<arg_key>note"
                "</arg_key><arg_value>x y</arg_value><arg_key>a</arg_key><arg_value>2</arg_value></tool_call>"
                "<|observation|>\n<tool_response>\n5\n</tool_response><|assistant|>\n",
    "hy4flash": "<\uff5chy_start:v2\uff5c>system\nBe brief.<\uff5chy_end:v2\uff5c>\n<\uff5chy_start:v2\uff5c>user\n"
                "Add 2 and 3<\uff5chy_end:v2\uff5c>\n<\uff5chy_start:v2\uff5c>assistant\nSure.\n<tool_calls:v2>"
                "<tool_call:v2>add<arg_key:v2>note</arg_key:v2><arg_value:v2>x y</arg_value:v2><arg_key:v2>a"
                "</arg_key:v2><arg_value:v2>2</arg_value:v2></tool_call:v2></tool_calls:v2><\uff5chy_end:v2\uff5c>\n"
                "<\uff5chy_start:v2\uff5c>user\n<tool_response>\n5\n</tool_response><\uff5chy_end:v2\uff5c>\n"
                "<\uff5chy_start:v2\uff5c>assistant\n",
    # No system message of its own: the system text leads the first user message. The reply
    # begins with the model's own message marker.
    "inkling2": "<|message_user|><|content_text|>Be brief.\n\nAdd 2 and 3<|end_message|><|message_model|>"
                "<|content_text|>Sure.<|end_message|><|message_model|><|content_invoke_tool_json|>"
                "{\"name\":\"add\",\"args\":{\"a\":2,\"note\":\"x y\"}}<|end_message|><|content_model_end_sampling|>"
                "<|message_user|><|content_text|><tool_response>\n5\n</tool_response><|end_message|>",
}


def markup(family):
    return markup_for(family, HY_VOCAB if family == "hy4flash" else None)


@pytest.mark.parametrize("family", sorted(RENDERED))
def test_a_conversation_in_the_family_markup(family):
    assert markup(family).render(CONVERSATION) == RENDERED[family]


@pytest.mark.parametrize("family", sorted(RENDERED))
def test_the_clients_texts_are_the_plain_ranges(family):
    # The engine reads the plain ranges without special tokens: every text the client wrote must
    # lie in one, and no markup (each family's markers begin with "<") in any.
    prompt = markup(family).render_prompt(CONVERSATION)
    data = prompt.text().encode("utf-8")
    assert prompt.text() == RENDERED[family]
    slices = [data[a:b].decode("utf-8") for a, b in prompt.ranges()]
    assert all("<" not in s for s in slices), slices
    for client_text in ["Be brief.", "Add 2 and 3", "Sure.", "add", "x y", "5"]:
        assert any(client_text in s for s in slices), (client_text, slices)
    markup_only = b"".join(data[b:a] for (_, b), (a, _) in zip([(0, 0)] + prompt.ranges(),
                                                               prompt.ranges() + [(len(data), 0)]))
    for client_text in ["Be brief.", "Add 2 and 3", "Sure.", "x y"]:
        assert client_text.encode() not in markup_only


def test_gemma4_reply_after_a_result_goes_on_in_the_same_turn():
    m = markup("gemma4")
    after = m.render(CONVERSATION + [{"role": "assistant", "content": "It is 5."},
                                     {"role": "user", "content": "Thanks"}])
    assert after == (RENDERED["gemma4"] + "It is 5.<turn|>\n<|turn>user\nThanks<turn|>\n<|turn>model\n")


@pytest.mark.parametrize("family", ["glm5-next", "hy_v4_flash"])
def test_the_other_registered_names_have_their_family_markup(family):
    canonical = {"glm5-next": "glm5next", "hy_v4_flash": "hy4flash"}[family]
    assert markup_for(family, HY_VOCAB).render(CONVERSATION) == markup_for(canonical, HY_VOCAB).render(CONVERSATION)
    assert markup_for("llama", None) is None


TOOLS = [{"type": "function", "function": {"name": "add", "parameters": {"type": "object", "properties": {
    "a": {"type": "integer"}, "note": {"type": "string"}}}}}]

# Replies as the engine's grammar writes them: two calls (in one block where the family puts them
# together), the second cut short after its last whole parameter in one row per family style; a
# text value that reads as a number where the markup writes text and JSON values alike.
BOTH = [{"name": "add", "arguments": '{"a": 2, "note": "12"}'}, {"name": "add", "arguments": '{"a": 4}'}]
REPLIES = [
    ("qwen35", "Let me add.\n<tool_call>\n<function=add>\n<parameter=a>\n2\n</parameter>\n<parameter=note>\n12\n"
               "</parameter>\n</function>\n</tool_call>\n<tool_call>\n<function=add>\n<parameter=a>\n4\n</parameter>\n"
               "</function>\n</tool_call>", "Let me add.", BOTH),
    ("deepseek41", f"Let me add.\n<{DS} calls>\n<{DS} invoke name=\"add\">\n<{DS} parameter name=\"a\" "
                   f"string=\"false\">2</{DS} parameter>\n<{DS} parameter name=\"note\" string=\"true\">12"
                   f"</{DS} parameter>\n</{DS} invoke>\n<{DS} invoke name=\"add\">\n<{DS} parameter name=\"a\" "
                   f"string=\"false\">4</{DS} parameter>\n</{DS} invoke>\n</{DS} calls>", "Let me add.", BOTH),
    ("ernie55", "Let me add.<ernie:tool_call>\n<invoke name=\"add\"><parameter name=\"a\">2</parameter>"
                "<parameter name=\"note\">12</parameter></invoke>\n<invoke name=\"add\"><parameter name=\"a\">4"
                "</parameter></invoke>\n</ernie:tool_call>", "Let me add.", BOTH),
    ("gemma4", "Let me add.<|tool_call>call:add{a:2,note:<|\"|>12<|\"|>}<tool_call|><|tool_call>call:add{a:4}"
               "<tool_call|>", "Let me add.", BOTH),
    ("glm5next", "Let me add.<tool_call>add<arg_key>a</arg_key><arg_value>2</arg_value><arg_key>note</arg_key>"
                 "<arg_value>12</arg_value></tool_call>\n<tool_call>add<arg_key>a</arg_key><arg_value>4"
                 "</arg_value></tool_call>", "Let me add.", BOTH),
    ("hy4flash", "Let me add.<tool_calls:v2><tool_call:v2>add<arg_key:v2>a</arg_key:v2><arg_value:v2>2"
                 "</arg_value:v2><arg_key:v2>note</arg_key:v2><arg_value:v2>12</arg_value:v2></tool_call:v2>\n"
                 "<tool_call:v2>add<arg_key:v2>a</arg_key:v2><arg_value:v2>4</arg_value:v2></tool_call:v2>"
                 "</tool_calls:v2>", "Let me add.", BOTH),
    ("inkling2", "Let me add.<|message_model|><|content_invoke_tool_json|>{\"name\":\"add\",\"args\":{\"a\":2,"
                 "\"note\":\"12\"}}<|end_message|><|message_model|><|content_invoke_tool_json|>{\"name\":\"add\","
                 "\"args\":{\"a\":4}}<|end_message|>", "Let me add.", BOTH),
    # As the engine's tool grammar writes them: the tool's name bare after the opener, then the template.
    ("inkling2", "Let me add.<|message_model|>add<|content_invoke_tool_json|>{\"name\":\"add\",\"args\":{\"a\":2,"
                 "\"note\":\"12\"}}<|end_message|><|message_model|>add<|content_invoke_tool_json|>{\"name\":\"add\","
                 "\"args\":{\"a\":4}}<|end_message|>", "Let me add.", BOTH),
    # A bare name other than the call's own is no call the grammar writes: it stays text.
    ("inkling2", "<|message_model|>sub<|content_invoke_tool_json|>{\"name\":\"add\",\"args\":{}}<|end_message|>",
     "<|message_model|>sub<|content_invoke_tool_json|>{\"name\":\"add\",\"args\":{}}<|end_message|>", []),
    # Cut short inside the block, after the second call's last whole parameter.
    ("hy4flash", "<tool_calls:v2><tool_call:v2>add<arg_key:v2>a</arg_key:v2><arg_value:v2>2</arg_value:v2>"
                 "<arg_key:v2>note</arg_key:v2><arg_value:v2>12</arg_value:v2></tool_call:v2><tool_call:v2>add"
                 "<arg_key:v2>a</arg_key:v2><arg_value:v2>4</arg_value:v2>", "", BOTH),
    ("deepseek41", f"<{DS} calls>\n<{DS} invoke name=\"add\">\n<{DS} parameter name=\"a\" string=\"false\">2"
                   f"</{DS} parameter>\n<{DS} parameter name=\"note\" string=\"true\">12</{DS} parameter>\n"
                   f"</{DS} invoke>\n<{DS} invoke name=\"add\">\n<{DS} parameter name=\"a\" string=\"false\">4",
     "", BOTH[:1]),
    # Cut short by the reply's length inside the marker that closes the call or the function.
    ("inkling2", "<|message_model|>add<|content_invoke_tool_json|>{\"name\":\"add\",\"args\":{\"a\":4}}<|end_m",
     "", BOTH[1:]),
    ("hy4flash", "<tool_calls:v2><tool_call:v2>add<arg_key:v2>a</arg_key:v2><arg_value:v2>4</arg_value:v2></tool_",
     "", BOTH[1:]),
    ("qwen35", "<tool_call>\n<function=add>\n<parameter=a>\n4\n</parameter>\n</function>\n</tool", "", BOTH[1:]),
    # A further call cut short inside its name is no call, and not text of the reply either.
    ("qwen35", "<tool_call>\n<function=add>\n<parameter=a>\n2\n</parameter>\n<parameter=note>\n12\n</parameter>\n"
               "</function>\n</tool_call><tool_call>\n<function=a", "", BOTH[:1]),
    ("glm5next", "<tool_call>add<arg_key>a</arg_key><arg_value>2</arg_value><arg_key>note</arg_key><arg_value>12"
                 "</arg_value></tool_call><tool_call>ad", "", BOTH[:1]),
    # The opener as plain text, with no call after it, stays text.
    ("glm5next", "Write <tool_call> to call.", "Write <tool_call> to call.", []),
    ("gemma4", "<|tool_call>not a call", "<|tool_call>not a call", []),
    ("inkling2", "<|message_model|><|content_text|>hi", "<|message_model|><|content_text|>hi", []),
]


@pytest.mark.parametrize("family, reply, content, calls", REPLIES)
def test_tool_calls_are_read_back_in_the_family_syntax(family, reply, content, calls):
    got_content, got = markup(family).parse_calls(reply, TOOLS)
    assert (got_content, [dict(c, arguments=json.loads(c["arguments"])) for c in got]) == \
        (content, [dict(c, arguments=json.loads(c["arguments"])) for c in calls])


@pytest.mark.parametrize("family", sorted(RENDERED))
def test_a_written_call_reads_back_the_same(family):
    m = markup(family)
    call = {"name": "add", "arguments": '{"a": 2, "note": "12", "tags": ["x", 1]}'}
    _, calls = m.parse_calls("ok " + m.write_call({"function": call}), TOOLS)
    assert [json.loads(c["arguments"]) for c in calls] == [json.loads(call["arguments"])]


@pytest.mark.parametrize("family, reply, want", [
    ("qwen35", "<think>plan</think>answer", ("plan", "answer")),
    ("deepseek41", "plan</think>answer", ("plan", "answer")),
    ("ernie55", "<ernie:think>plan</ernie:think>answer", ("plan", "answer")),
    ("ernie55", "<think>not its tag</think>", (None, "<think>not its tag</think>")),
    ("gemma4", "<|channel>plan<channel|>answer", ("plan", "answer")),
    ("hy4flash", "<think:v2>plan</think:v2>answer", ("plan", "answer")),
    ("inkling2", "<|message_model|><|content_thinking|>plan<|end_message|><|message_model|><|content_text|>"
                 "answer<|end_message|>", ("plan", "answer")),
    ("inkling2", "<|message_model|><|content_text|>answer<|end_message|>", (None, "answer")),
    # A message straight into its text (no text marker) is the answer, without its marker.
    ("inkling2", "<|message_model|>{}", (None, "{}")),
    ("inkling2", "<|message_model|><|content_thinking|>plan<|end_message|><|message_model|>answer<|end_message|>",
     ("plan", "answer")),
    # A call stays whole in the answer, for the call reader.
    ("inkling2", "<|message_model|><|content_thinking|>plan<|end_message|><|message_model|>"
                 "<|content_invoke_tool_json|>{}<|end_message|>",
     ("plan", "<|message_model|><|content_invoke_tool_json|>{}<|end_message|>")),
])
def test_reasoning_in_the_family_tags(family, reply, want):
    assert markup(family).split_reasoning(reply) == want


def test_a_grammar_written_call_after_the_reasoning_is_read_as_a_call():
    # The whole reply's path: the think part split off, then the calls read out of the answer.
    m = markup("inkling2")
    reply = ("<|message_model|><|content_thinking|>plan<|end_message|><|message_model|>add"
             "<|content_invoke_tool_json|>{\"name\":\"add\",\"args\":{\"a\":1}}<|end_message|>")
    reasoning, answer = m.split_reasoning(reply)
    assert reasoning == "plan"
    content, calls = m.parse_calls(answer, TOOLS)
    assert (content, calls) == ("", [{"name": "add", "arguments": '{"a": 1}'}])


@pytest.mark.parametrize("vocab, want", [
    ({"<think:other>": 1, "<tool_calls:v2>": 2}, ":v2"),
    ({"<think:a>": 1, "<\uff5chy_end:b\uff5c>": 2}, ":a"),
    ({"<\uff5chy_end:b\uff5c>": 2}, ":b"),
    ({"<tool_calls:>": 1, "<think:>": 2}, ":opensource"),  # too short to be taken
    ({}, ":opensource"),
    (None, ":opensource"),
])
def test_hy4flash_tag_suffix_from_the_vocabulary(vocab, want):
    assert hy_variant(vocab) == want
    assert markup_for("hy4flash", vocab).think == (f"<think{want}>", f"</think{want}>")
