"""The chat markup of a model family: how messages become one prompt text, which texts end a
turn, how a tool call is written (so that calls can be read back out of a reply) and the
reasoning markers. The engine's protocol does not report a family's markup, so the families
are named here by their architecture, with the values their adapters use."""
import json
import re


class Markup:
    def __init__(self, turn_open, turn_close, roles, stops, tool_call, think=("<think>", "</think>")):
        self.turn_open = turn_open
        self.turn_close = turn_close
        self.roles = roles  # message role -> the role name the markup writes
        self.stops = stops
        self.tool_call = tool_call
        self.think = think

    # ---- prompts ----

    def render(self, messages, tools=None, prefill=""):
        """The prompt text of a conversation, ending with the opened assistant turn."""
        out = []
        system = [m for m in messages if m.get("role") in ("system", "developer")]
        rest = [m for m in messages if m.get("role") not in ("system", "developer")]
        system_text = "\n\n".join(content_text(m.get("content")) for m in system)
        if tools:
            listing = "\n".join(json.dumps(t, ensure_ascii=False) for t in tools)
            tc = self.tool_call
            system_text = (system_text + "\n\n" if system_text else "") + (
                "You may call the functions below. To call one, write\n"
                f"{tc['call_open']}{tc['name_open']}NAME{tc['name_close']}"
                f"{tc['param_open']}PARAMETER{tc['param_name_close_text']}VALUE{tc['param_close']}\n"
                f"{tc['function_close']}{tc['call_close']}\n"
                f"Functions:\n{listing}")
        if system_text:
            out.append(self._turn("system", system_text))
        for m in rest:
            role = m.get("role")
            if role == "user":
                out.append(self._turn("user", content_text(m.get("content"))))
            elif role == "assistant":
                text = content_text(m.get("content"))
                for call in m.get("tool_calls") or []:
                    text += ("\n" if text else "") + self.write_call(call)
                out.append(self._turn("assistant", text))
            elif role in ("tool", "function"):
                out.append(self._turn("tool", "<tool_response>\n" + content_text(m.get("content")) +
                                      "\n</tool_response>"))
            else:
                raise ValueError(f"unknown message role '{role}'")
        out.append(self.turn_open + self.roles["assistant"] + "\n" + prefill)
        return "".join(out)

    def _turn(self, role, text):
        return self.turn_open + self.roles[role] + "\n" + text + self.turn_close

    def write_call(self, call):
        tc = self.tool_call
        f = call.get("function") or {}
        try:
            args = json.loads(f.get("arguments") or "{}")
        except ValueError:
            args = {}
        text = tc["call_open"] + tc["name_open"] + str(f.get("name", "")) + tc["name_close"]
        for k, v in (args.items() if isinstance(args, dict) else []):
            value = v if isinstance(v, str) else json.dumps(v)
            text += tc["param_open"] + k + tc["param_name_close_text"] + value + tc["param_close"] + "\n"
        return text + tc["function_close"] + tc["call_close"]

    # ---- replies ----

    def split_reasoning(self, text):
        """(reasoning, answer): the text inside the think markers, and the rest."""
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

    def parse_calls(self, text):
        """(content, calls): the tool calls written in the reply, as the OpenAI API shapes them,
        and the text outside them."""
        tc = self.tool_call
        calls = []
        content = []
        pos = 0
        while True:
            start = text.find(tc["call_open"].strip(), pos)
            if start < 0:
                content.append(text[pos:])
                break
            content.append(text[pos:start])
            end = text.find(tc["call_close"].strip(), start)
            body = text[start + len(tc["call_open"].strip()):end if end >= 0 else len(text)]
            pos = len(text) if end < 0 else end + len(tc["call_close"].strip())
            call = self._parse_call(body)
            if call is None:
                content.append(text[start:pos])
            else:
                calls.append(call)
        text_left = "".join(content).strip()
        opener = tc["call_open"].strip()
        if calls:  # a reply cut short just after its calls may end in the start of another opener
            for n in range(len(opener) - 1, 0, -1):
                if text_left.endswith(opener[:n]):
                    text_left = text_left[:-n].strip()
                    break
        return text_left, calls

    def _parse_call(self, body):
        tc = self.tool_call
        m = re.search(re.escape(tc["name_open"]) + r"([^\s>]+)" + re.escape(tc["name_close"].rstrip("\n")), body)
        if not m:
            return None
        args = {}
        # A parameter's name ends with the text marker or, before a JSON value, the JSON marker.
        closes = sorted({tc["param_name_close_text"], tc["param_name_close_json"]}, key=len, reverse=True)
        pattern = (re.escape(tc["param_open"]) + r"([A-Za-z_][A-Za-z0-9_.-]*)(" +
                   "|".join(re.escape(c) for c in closes) + r")(.*?)" + re.escape(tc["param_close"]))
        for p in re.finditer(pattern, body[m.end():], re.S):
            raw = p.group(3).strip("\n")
            try:
                args[p.group(1)] = json.loads(raw)
            except ValueError:
                args[p.group(1)] = raw
        return {"name": m.group(1), "arguments": json.dumps(args, ensure_ascii=False)}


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


# The tagged tool-call markup of the im_start families.
_TAGGED_CALLS = {
    "call_open": "<tool_call>\n", "call_close": "\n</tool_call>",
    "name_open": "<function=", "name_close": ">\n", "function_close": "</function>",
    "param_open": "<parameter=", "param_name_close_text": ">\n", "param_name_close_json": "\n</parameter>\n",
    "param_close": "</parameter>",
}

_IM_START = dict(turn_open="<|im_start|>", turn_close="<|im_end|>\n",
                 roles={"system": "system", "user": "user", "assistant": "assistant", "tool": "user"},
                 stops=["<|im_end|>", "<|endoftext|>"], tool_call=_TAGGED_CALLS)

FAMILIES = {"qwen35": _IM_START, "qwen35moe": _IM_START, "qwen4exp": _IM_START}


def markup_for(architecture):
    """The family's markup, or None when this server does not know the family's chat markup."""
    values = FAMILIES.get(architecture)
    return Markup(**values) if values else None
