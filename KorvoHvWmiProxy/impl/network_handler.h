#pragma once
// Inside the network commands: the check of a class name that a caller gives.
#include <string>

#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods::handler {

// A class name from a caller goes into a query only when it is letters,
// digits and underscores; anything else fails before a query runs.
inline void RequirePlainClassName(const std::u16string& name) {
    bool plain = !name.empty();
    for (char16_t c : name)
        plain = plain &&
                ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_');
    if (!plain) TARN_THROW("Invalid WMI class name '" + U8(name) + "'.");
}

}  // namespace wmiproxy::methods::handler
