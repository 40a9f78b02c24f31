"""The chat markup of a model family: how messages become one prompt text, which texts end a
turn, how a tool call is written (so that calls can be read back out of a reply) and the
reasoning markers. The engine's protocol does not report a family's markup, so the server picks
it by the architecture name in the pack's meta, with the texts the family's adapter gives the
engine (its end texts, turn opener and role names, its tool-call syntax and reasoning tags)."""
import json
import re

# The tool-call syntax record, field by field as the engine's adapters fill it. An argument-object
# syntax (json_arguments) writes the arguments as one JSON object inside name_close's template,
# where "{name}" stands for the tool's name as a JSON string.
_SYNTAX_FIELDS = dict(call_open="", call_close="", name_open="", name_close="", function_close="",
                      param_open="", param_name_close_text="", param_name_close_json="", param_close="",
                      param_close_text="", param_separator="", text_end="", calls_in_one_block=False,
                      json_arguments=False, sorted_parameters=False)

_RESPONSE_WRAP = ("<tool_response>\n", "\n</tool_response>")
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.-]*")
_JSON = json.JSONDecoder()


def tool_syntax(**fields):
    unknown = set(fields) - set(_SYNTAX_FIELDS)
    if unknown:
        raise TypeError(f"unknown tool-call syntax fields: {sorted(unknown)}")
    return dict(_SYNTAX_FIELDS, **fields)


class Prompt:
    """A prompt built of markup and of the client's plain text. ranges() gives the plain parts'
    byte offsets into the UTF-8 text (the `plain=a:b,...` list of a GENT line)."""

    def __init__(self):
        self.parts = []  # (text, plain)

    def markup(self, text):
        if text:
            self.parts.append((text, False))
        return self

    def plain(self, text):
        if text:
            self.parts.append((text, True))
        return self

    def add(self, other):
        self.parts.extend(other.parts)
        return self

    def __bool__(self):
        return bool(self.parts)

    def text(self):
        return "".join(t for t, _ in self.parts)

    def ranges(self):
        out, at = [], 0
        for t, plain in self.parts:
            n = len(t.encode("utf-8"))
            if plain:
                if out and out[-1][1] == at:
                    out[-1] = (out[-1][0], at + n)
                else:
                    out.append((at, at + n))
            at += n
        return out


class Markup:
    """A family's markup. turns maps a role (system, user, assistant, tool) to the texts that open
    and close its turn; generation opens the reply. system says where the system text goes: its
    own turn ("turn"), plain text before the first turn ("plain") or in front of the first user
    message ("first_user"). Tool results go, a run of them wrapped one by one in response_wrap,
    into one turn of the tool role, or, with results_in_turn, into the assistant turn that made
    the calls, which stays open for them. answer_wrap holds the assistant's text of a turn (a
    family whose replies are messages); call_joiner goes between that text and its calls."""

    def __init__(self, turns, generation, stops, tool_call, think=("<think>", "</think>"), system="turn",
                 response_wrap=_RESPONSE_WRAP, results_in_turn=False, answer_wrap=("", ""), call_joiner="\n",
                 message_start="", answer_start=""):
        self.turns = turns
        self.generation = generation
        self.stops = stops
        self.tool_call = tool_call
        self.think = think
        self.system = system
        self.response_wrap = response_wrap
        self.results_in_turn = results_in_turn
        self.answer_wrap = answer_wrap
        self.call_joiner = call_joiner
        self.message_start = message_start
        self.answer_start = answer_start

    # ---- prompts ----

    def render(self, messages, tools=None, prefill=""):
        """The prompt text of a conversation, ending where the assistant's reply begins."""
        return self.render_prompt(messages, tools, prefill).text()

    def render_prompt(self, messages, tools=None, prefill=""):
        """The prompt of a conversation as a Prompt: its text, and the byte ranges that came from
        the client (message texts, tool results and listings, call names and arguments), which
        the engine reads as plain text, so a special token's text written there stays text."""
        system = [m for m in messages if m.get("role") in ("system", "developer")]
        rest = [m for m in messages if m.get("role") not in ("system", "developer")]
        system_text = Prompt().plain("\n\n".join(content_text(m.get("content")) for m in system))
        if tools:
            listing = "\n".join(json.dumps(t, ensure_ascii=False) for t in tools)
            example = self.call_prompt({"function": {"name": "NAME", "arguments": '{"PARAMETER": "VALUE"}'}})
            if system_text:
                system_text.markup("\n\n")
            system_text.markup("You may call the functions below. To call one, write\n").add(example)
            system_text.markup("\nFunctions:\n").plain(listing)
        out = Prompt()
        if system_text and self.system == "turn":
            self._turn(out, "system", system_text)
        elif system_text and self.system == "plain":
            out.add(system_text)
        folded = system_text if self.system == "first_user" else Prompt()
        open_turn = False  # an assistant turn kept open for the results of its calls
        i = 0
        while i < len(rest):
            m = rest[i]
            role = m.get("role")
            if role == "user":
                if open_turn:
                    out.markup(self.turns["assistant"][1])
                    open_turn = False
                text = Prompt().plain(content_text(m.get("content")))
                if folded:
                    text, folded = folded.markup("\n\n").add(text), Prompt()
                self._turn(out, "user", text)
            elif role == "assistant":
                answer = content_text(m.get("content"))
                text = Prompt()
                if not open_turn:
                    text.markup(self.turns["assistant"][0])
                if answer:
                    text.markup(self.answer_wrap[0]).plain(answer).markup(self.answer_wrap[1])
                calls = m.get("tool_calls") or []
                if not isinstance(calls, list):
                    raise ValueError("a message's 'tool_calls' must be a list of calls")
                for n, c in enumerate(calls):
                    if n or answer:
                        text.markup(self.call_joiner)
                    text.add(self.call_prompt(c))
                follows_result = i + 1 < len(rest) and rest[i + 1].get("role") in ("tool", "function")
                open_turn = self.results_in_turn and follows_result
                out.add(text)
                if not open_turn:
                    out.markup(self.turns["assistant"][1])
            elif role in ("tool", "function"):
                run = Prompt()
                first = True
                while i < len(rest) and rest[i].get("role") in ("tool", "function"):
                    if not first and not self.results_in_turn:
                        run.markup("\n")
                    run.markup(self.response_wrap[0]).plain(content_text(rest[i].get("content")))
                    run.markup(self.response_wrap[1])
                    first = False
                    i += 1
                if self.results_in_turn:
                    if not open_turn:
                        out.markup(self.turns["assistant"][0])
                    out.add(run)
                    open_turn = True
                else:
                    self._turn(out, "tool", run)
                continue
            else:
                raise ValueError(f"unknown message role '{role}'")
            i += 1
        if folded:  # a system text and no user message to carry it
            self._turn(out, "user", folded)
        if not open_turn:
            out.markup(self.generation)
        return out.markup(prefill)

    def _turn(self, out, role, text):
        opener, closer = self.turns[role]
        out.markup(opener).add(text).markup(closer)

    def write_call(self, call):
        """One call as the family writes it (and as the engine's tool grammar lets it be written)."""
        return self.call_prompt(call).text()

    def call_prompt(self, call):
        """write_call's text as a Prompt whose name and values are the client's plain text."""
        tc = self.tool_call
        f = call.get("function") if isinstance(call, dict) else None
        if not isinstance(f, dict):
            raise ValueError("a tool call must be an object with a 'function' object (its name and arguments)")
        name = str(f.get("name", ""))
        args = f.get("arguments") or "{}"
        if isinstance(args, str):
            try:
                args = json.loads(args)
            except ValueError:
                args = None
        if not isinstance(args, dict):
            raise ValueError(f"the arguments of the tool call '{name}' must be a JSON object")
        out = Prompt().markup(tc["call_open"] + tc["name_open"])
        if tc["json_arguments"]:
            if tc["sorted_parameters"]:
                args = dict(sorted(args.items()))
            head, _, tail = tc["name_close"].partition("{name}")
            if _:
                out.markup(head).plain(json.dumps(name, ensure_ascii=False)).markup(tail)
            else:
                out.markup(head)
            return out.plain(_compact(args)).markup(tc["function_close"] + tc["call_close"])
        out.plain(name).markup(tc["name_close"])
        for n, (k, v) in enumerate(sorted(args.items()) if tc["sorted_parameters"] else args.items()):
            if n:
                out.markup(tc["param_separator"])
            out.markup(tc["param_open"]).plain(k)
            if isinstance(v, str):
                out.markup(tc["param_name_close_text"]).plain(v).markup(tc["param_close_text"] or tc["param_close"])
            else:
                out.markup(tc["param_name_close_json"]).plain(_compact(v)).markup(tc["param_close"])
        return out.markup(tc["function_close"] + tc["call_close"])

    # ---- replies ----

    def split_reasoning(self, text):
        """(reasoning, answer): the text inside the think markers, and the rest."""
        if self.message_start:
            return self._split_messages(text)
        open_, close = self.think
        start = text.find(open_)
        if start < 0:
            end = text.find(close)
            if end < 0:
                return None, text
            return text[:end].strip(), text[end + len(close):]
        end = text.find(close, start)
        if end < 0:
            return text[start + len(open_):].strip(), text[:start]
        return text[start + len(open_):end].strip(), text[:start] + text[end + len(close):]

    def _split_messages(self, text):
        # A reply of messages: each opens with the message marker, then a thinking part, an answer
        # part or a tool call, each closed by the close marker. Calls stay in the answer, whole, for
        # parse_calls.
        think_open, close = self.think
        reasoning, answer = [], []
        for n, part in enumerate(text.split(self.message_start)):
            if not part:
                continue
            body = part[:-len(close)] if part.endswith(close) else part
            if part.startswith(think_open):
                reasoning.append(body[len(think_open):])
            elif part.startswith(self.answer_start):
                answer.append(body[len(self.answer_start):])
            elif n == 0:  # text before the first marker (its marker ended the prompt)
                answer.append(body)
            elif self._opens_call(part):
                answer.append(self.message_start + part)
            else:  # a message straight into its text, which the engine's grammar lets it write
                answer.append(body)
        return ("\n".join(r.strip() for r in reasoning) if reasoning else None), "".join(answer)

    def _opens_call(self, part):
        # A tool call of a markup whose calls open with the message marker: the part begins with
        # the call's own marker (the name-close text before its JSON).
        tc = self.tool_call
        if not tc or tc["call_open"] != self.message_start:
            return False
        marker = (tc["name_open"] + tc["name_close"]).split("{")[0]
        if not marker:
            return False
        name = _NAME.match(part, len(tc["name_open"])) if part.startswith(tc["name_open"]) else None
        return part.startswith(marker) or (name is not None and part.startswith(tc["name_close"].split("{")[0],
                                                                                 name.end()))

    def parse_calls(self, text, tools=None):
        """(content, calls): the tool calls written in the reply, as the OpenAI API shapes them,
        and the text outside them. The offered tools tell a text value from a JSON one where the
        markup writes both alike."""
        tc = self.tool_call
        opener = tc["call_open"].strip()
        types = _parameter_types(tools)
        calls, content, pos = [], [], 0
        while True:
            start = text.find(opener, pos)
            if start < 0:
                content.append(text[pos:])
                break
            content.append(text[pos:start])
            read = self._read_block(text, start + len(opener), types)
            if read is None and calls and tc["call_close"].strip() not in text[start:]:
                break  # a further call cut short by the end of the reply
            if read is None:  # not a call after all: the opener is text
                content.append(opener)
                pos = start + len(opener)
                continue
            found, pos = read
            calls += found
        text_left = "".join(content).strip()
        if calls:  # a reply cut short just after its calls may end in the start of another opener
            for n in range(len(opener) - 1, 0, -1):
                if text_left.endswith(opener[:n]):
                    text_left = text_left[:-n].strip()
                    break
        return text_left, calls

    def _read_block(self, text, pos, types):
        """The calls of one block from pos (just after its opener) and the position after it, or
        None when the text there is no call. A block cut short at the end of the text keeps the
        calls read whole."""
        tc = self.tool_call
        calls = []
        while True:
            read = self._read_function(text, pos, types)
            if read is None and calls and tc["call_close"].strip() not in text[pos:]:
                return calls, len(text)  # the block's next call cut short by the end of the reply
            if read is None:
                return None
            call, pos = read
            calls.append(call)
            after = _expect(text, pos, tc["call_close"])
            if after is not None:
                return calls, after
            if _rest_cut(text, pos, tc["call_close"]):
                return calls, len(text)
            if not tc["calls_in_one_block"]:
                return None
            pos = _skip_blank(text, pos)

    def _read_function(self, text, pos, types):
        tc = self.tool_call
        pos = _expect(text, pos, tc["name_open"])
        if pos is None:
            return None
        if tc["json_arguments"]:
            head, _, tail = tc["name_close"].partition("{name}")
            # The engine's tool grammar writes the tool's name bare before the template (its trigger
            # is the call opener and a byte of a name); the family's own calls begin at the template.
            bare = _NAME.match(text, pos)
            if bare is not None and not text.startswith(head, bare.end()):
                bare = None
            if bare is not None:
                pos = bare.end()
            try:
                pos = _expect(text, pos, head)
                name, pos = _JSON.raw_decode(text, _skip_blank(text, pos)) if pos is not None else (None, None)
                if bare is not None and pos is not None and name != bare.group():
                    return None  # a bare name that is not the call's own: no call of the grammar's
                pos = _expect(text, pos, tail) if isinstance(name, str) else None
                args, pos = _JSON.raw_decode(text, _skip_blank(text, pos)) if pos is not None else (None, None)
            except ValueError:
                return None
            pos = _expect(text, pos, tc["function_close"]) if isinstance(args, dict) else None
            if pos is None:
                return None
            return {"name": name, "arguments": json.dumps(args, ensure_ascii=False)}, pos
        start = pos
        if tc["name_close"]:
            found = _first(text, pos, _loose(tc["name_close"]))
            if found is None:  # cut short inside the name
                return None
            name_end, pos = found[0], found[0] + len(found[1])
        else:  # the name runs up to the first parameter or the end of the call
            found = _first(text, pos, [m.strip() for m in (tc["param_open"], tc["function_close"], tc["call_close"])
                                       if m.strip()])
            if found is None:
                return None
            name_end = pos = found[0]
        name = text[start:name_end].strip()
        if not _NAME.fullmatch(name):
            return None
        args = {}
        known = types.get(name, {})
        while True:
            if tc["function_close"]:
                after = _expect(text, pos, tc["function_close"])
                if after is not None:
                    return _call(name, args), after
            elif _expect(text, pos, tc["call_close"]) is not None or _rest_blank(text, pos):
                return _call(name, args), pos
            if _rest_cut(text, pos, tc["function_close"], tc["call_close"]):
                return _call(name, args), len(text)  # cut short: the parameters read whole
            if args and tc["param_separator"]:
                pos = _expect(text, pos, tc["param_separator"])
                if pos is None:
                    return None
            read = self._read_parameter(text, pos, known)
            if read is None:
                return None
            key, value, pos = read
            args[key] = value

    def _read_parameter(self, text, pos, known):
        tc = self.tool_call
        pos = _expect(text, pos, tc["param_open"]) if tc["param_open"] else _skip_blank(text, pos)
        if pos is None:
            return None
        one_marker = tc["param_name_close_text"] == tc["param_name_close_json"]
        text_marks = _loose(tc["param_name_close_text"])
        found = _first(text, pos, text_marks + _loose(tc["param_name_close_json"]))
        if found is None:
            return None
        at, mark = found
        key = text[pos:at].strip()
        if not _NAME.fullmatch(key):
            return None
        pos = at + len(mark)
        as_text = not one_marker and mark in text_marks
        if not as_text and not one_marker and not tc["param_close"]:
            # A JSON value with no closing text after it: it ends where the JSON does.
            try:
                value, pos = _JSON.raw_decode(text, _skip_blank(text, pos))
            except ValueError:
                return None
            return key, value, pos
        close = (tc["param_close_text"] or tc["param_close"]) if as_text else tc["param_close"]
        found = _first(text, pos, _loose(close) + _loose(tc["text_end"]))
        if found is None:
            return None
        raw = text[pos:found[0]]
        pos = found[0] + len(found[1])
        if as_text:
            return key, raw, pos
        raw = raw.strip("\n")
        if one_marker and known.get(key) == "string":  # one marker for both: the schema tells
            return key, raw, pos
        try:
            return key, json.loads(raw), pos
        except ValueError:
            return key, raw, pos


def _compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _call(name, args):
    return {"name": name, "arguments": json.dumps(args, ensure_ascii=False)}


def _skip_blank(text, pos):
    while pos < len(text) and text[pos] in " \t\r\n":
        pos += 1
    return pos


def _rest_blank(text, pos):
    return not text[pos:].strip()


def _rest_cut(text, pos, *markers):
    """Whether the text from pos is blank or the start of one of the closing markers: a reply
    cut short by its length inside the marker that would have closed what was read."""
    rest = text[pos:].strip()
    return not rest or any(m.strip() and m.strip().startswith(rest) for m in markers)


def _expect(text, pos, marker):
    """The position after marker at pos (blanks around it are not insisted on), or None."""
    if pos is None:
        return None
    if not marker or text.startswith(marker, pos):
        return pos + len(marker)
    core = marker.strip()
    at = _skip_blank(text, pos)
    if core and text.startswith(core, at):
        return at + len(core)
    return None


def _loose(marker):
    """A marker as written, and without the blanks around it (a model may leave those out)."""
    return [m for m in dict.fromkeys((marker, marker.strip())) if m]


def _first(text, pos, markers):
    """(position, marker) of the earliest of the markers from pos; the longest wins a tie."""
    best = None
    for m in markers:
        at = text.find(m, pos)
        if at >= 0 and (best is None or at < best[0] or (at == best[0] and len(m) > len(best[1]))):
            best = (at, m)
    return best


def _parameter_types(tools):
    """tool name -> parameter name -> its JSON type (when the schema names one type)."""
    out = {}
    for t in tools or []:
        f = (t.get("function") or t) if isinstance(t, dict) else {}
        params = f.get("parameters") if isinstance(f, dict) else None
        props = params.get("properties") if isinstance(params, dict) else None
        if isinstance(props, dict):
            out[f.get("name")] = {k: v.get("type") for k, v in props.items() if isinstance(v, dict)}
    return out


def content_text(content):
    if content is None:
        return ""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        parts = []
        for part in content:
            if isinstance(part, dict) and part.get("type") == "text":
                parts.append(str(part.get("text", "")))
            else:
                raise ValueError("only text content parts can be served")
        return "".join(parts)
    raise ValueError("a message's content must be a string or a list of text parts")


# ---- the families ----

def _im_start(opener, closer, roles):
    turns = {role: (opener + name + "\n", closer + "\n") for role, name in roles.items()}
    return turns, opener + roles["assistant"] + "\n"


# The shared tagged markup: the name after "<function=", each parameter's value on its own line.
_TAGGED_CALLS = tool_syntax(
    call_open="<tool_call>\n", call_close="\n</tool_call>", name_open="<function=", name_close=">\n",
    function_close="</function>", param_open="<parameter=", param_name_close_text=">\n",
    param_name_close_json=">\n", param_close="\n</parameter>\n", text_end="</parameter>")


def _qwen(vocab):
    turns, generation = _im_start("<|im_start|>", "<|im_end|>",
                                  {"system": "system", "user": "user", "assistant": "assistant", "tool": "user"})
    return Markup(turns, generation, ["<|endoftext|>", "<|im_end|>"], _TAGGED_CALLS)


def _deepseek41(vocab):
    tag = "\uff5cDSML\uff5c"
    calls = tool_syntax(
        call_open=f"<{tag} calls>\n", call_close=f"\n</{tag} calls>", name_open=f"<{tag} invoke name=\"",
        name_close="\">\n", function_close=f"</{tag} invoke>", param_open=f"<{tag} parameter name=\"",
        param_name_close_text="\" string=\"true\">", param_name_close_json="\" string=\"false\">",
        param_close=f"</{tag} parameter>\n", text_end=f"</{tag} parameter>", calls_in_one_block=True)
    end = "<\uff5cend\u2581of\u2581sentence\uff5c>"
    turns = {"user": ("<\uff5cUser\uff5c>", ""), "tool": ("<\uff5cUser\uff5c>", ""),
             "assistant": ("<\uff5cAssistant\uff5c>", end)}
    return Markup(turns, "<\uff5cAssistant\uff5c>", [end], calls, system="plain")


def _ernie55(vocab):
    turns, generation = _im_start("<|ernie:im_start|>", "<|ernie:im_end|>",
                                  {"system": "system", "user": "user", "assistant": "assistant", "tool": "user"})
    calls = tool_syntax(
        call_open="<ernie:tool_call>\n", call_close="\n</ernie:tool_call>", name_open="<invoke name=\"",
        name_close="\">", function_close="</invoke>", param_open="<parameter name=\"", param_name_close_text="\">",
        param_name_close_json="\">", param_close="</parameter>", text_end="</parameter>", calls_in_one_block=True,
        sorted_parameters=True)
    return Markup(turns, generation, ["<|ernie:im_end|>", "<|ERNIE_MASK|>"], calls,
                  think=("<ernie:think>", "</ernie:think>"))


def _gemma4(vocab):
    turns = {role: ("<|turn>" + name + "\n", "<turn|>\n")
             for role, name in (("system", "system"), ("user", "user"), ("assistant", "model"))}
    quote = "<|\"|>"
    calls = tool_syntax(
        call_open="<|tool_call>", call_close="<tool_call|>", name_open="call:", name_close="{", function_close="}",
        param_name_close_text=":" + quote, param_name_close_json=":", param_close_text=quote, param_separator=",",
        text_end=quote, sorted_parameters=True)
    return Markup(turns, "<|turn>model\n", ["<turn|>", "<eos>", "<|tool_response>"], calls,
                  think=("<|channel>", "<channel|>"), response_wrap=("<|tool_response>", "<tool_response|>"),
                  results_in_turn=True)


def _glm5next(vocab):
    # A turn runs until the next role marker: the markers that would open the user's or the tool's
    # turn are the ones that end a reply.
    turns = {role: (f"<|{name}|>\n", "") for role, name in
             (("system", "system"), ("user", "user"), ("assistant", "assistant"), ("tool", "observation"))}
    calls = tool_syntax(
        call_open="<tool_call>", call_close="</tool_call>", param_open="<arg_key>",
        param_name_close_text="</arg_key><arg_value>", param_name_close_json="</arg_key><arg_value>",
        param_close="</arg_value>", text_end="</arg_value>")
    return Markup(turns, "<|assistant|>\n", ["<|endoftext|>", "<|user|>", "<|observation|>"], calls)


def _inkling2(vocab):
    # Every part of a reply is a message: the model's marker, then a thinking part, an answer part
    # or a tool call, closed by the close marker; the end text ends the model's turn.
    end = "<|content_model_end_sampling|>"
    turns = {"user": ("<|message_user|><|content_text|>", "<|end_message|>"),
             "tool": ("<|message_user|><|content_text|>", "<|end_message|>"), "assistant": ("", end)}
    calls = tool_syntax(
        call_open="<|message_model|>", call_close="<|end_message|>",
        name_close="<|content_invoke_tool_json|>{\"name\":{name},\"args\":", function_close="}",
        json_arguments=True, sorted_parameters=True)
    return Markup(turns, "", [end], calls, think=("<|content_thinking|>", "<|end_message|>"),
                  system="first_user", answer_wrap=("<|message_model|><|content_text|>", "<|end_message|>"),
                  call_joiner="", message_start="<|message_model|>", answer_start="<|content_text|>")


_HY_DEFAULT = ":opensource"


def hy_variant(vocab):
    """The suffix of the family's tags, found in the vocabulary as the engine finds it: the first
    "<tool_calls:...>" key, else the first "<think:...>" key, else the first end tag's."""
    think = end = None
    for key in vocab or ():
        if len(key.encode()) >= 14 and key.startswith("<tool_calls:") and key.endswith(">"):
            return key[len("<tool_calls"):-1]
        if think is None and len(key.encode()) >= 9 and key.startswith("<think:") and key.endswith(">"):
            think = key[len("<think"):-1]
        if end is None and len(key.encode()) >= 16 and key.startswith("<\uff5chy_end:") and key.endswith("\uff5c>"):
            end = key[len("<\uff5chy_end"):-2]
    return think or end or _HY_DEFAULT


def _first_token(vocab, head, tail, default):
    """The first vocabulary text, in byte order, that begins with head and ends with tail: the
    token the engine takes for a pattern with a wildcard."""
    for key in sorted(vocab or (), key=lambda k: k.encode()):
        if key.startswith(head) and key.endswith(tail) and len(key) >= len(head) + len(tail):
            return key
    return default


def _hy4flash(vocab):
    v = hy_variant(vocab)
    opener = _first_token(vocab, "<\uff5chy_start:", "\uff5c>", "<\uff5chy_start" + v + "\uff5c>")
    closer = _first_token(vocab, "<\uff5chy_end:", "\uff5c>", "<\uff5chy_end" + v + "\uff5c>")
    turns, generation = _im_start(opener, closer,
                                  {"system": "system", "user": "user", "assistant": "assistant", "tool": "user"})
    calls = tool_syntax(
        call_open=f"<tool_calls{v}>", call_close=f"</tool_calls{v}>", name_open=f"<tool_call{v}>",
        function_close=f"</tool_call{v}>", param_open=f"<arg_key{v}>",
        param_name_close_text=f"</arg_key{v}><arg_value{v}>", param_name_close_json=f"</arg_key{v}><arg_value{v}>",
        param_close=f"</arg_value{v}>", text_end=f"</arg_value{v}>", calls_in_one_block=True)
    return Markup(turns, generation, [closer], calls, think=(f"<think{v}>", f"</think{v}>"))


FAMILIES = {"qwen35": _qwen, "qwen35moe": _qwen, "qwen4exp": _qwen, "deepseek41": _deepseek41,
            "ernie55": _ernie55, "gemma4": _gemma4, "glm5next": _glm5next, "glm5-next": _glm5next,
            "hy4flash": _hy4flash, "hy_v4_flash": _hy4flash, "inkling2": _inkling2}


def markup_for(architecture, vocab=None):
    """The family's markup, or None for an architecture this server does not know. vocab (token
    text -> id, in the pack's order) settles the texts a family reads from its vocabulary."""
    make = FAMILIES.get(architecture)
    return make(vocab) if make else None
