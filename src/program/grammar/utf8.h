// The platform's text helpers under the grammar's namespace.
#pragma once

#include "platform/text.h"

namespace trevik::program::grammar {

using platform::append_utf8;
using platform::decode_json_string;
using platform::hex_digit;
using platform::JsonStringStatus;

}  // namespace trevik::program::grammar
