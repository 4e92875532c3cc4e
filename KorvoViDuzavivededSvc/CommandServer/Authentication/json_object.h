#pragma once
// A JSON object as the token's header and payload carry it: UTF-8 text, one
// object at the top, each member's value kept as a string's decoded text or,
// for the other kinds, as its JSON text. A repeated member name is refused.
#include <map>
#include <string>
#include <string_view>

namespace auth {

struct JsonValue {
    enum class Kind { String, Number, Other };
    Kind kind = Kind::Other;
    std::string text;  // the decoded string, or the value's JSON text
};

using JsonObject = std::map<std::string, JsonValue>;

// exc::runtime_exc_t "Invalid JSON object: <what>" for text that is no such object.
JsonObject ParseJsonObject(std::string_view text);

}  // namespace auth
