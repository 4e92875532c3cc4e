#pragma once
// The canonical forms of what the proxy's graphs of WMI objects keep (the
// configuration snapshots and the object cache): names and paths with ASCII
// capitals lowered, object paths without their server and namespace, and a
// reference into the virtualization namespace inside a property value with
// only its class and key part.
//
//   SHvWmiConfigHelper::NormalizeObjectPath(u"\\\\HOST\\root\\virtualization\\v2:Msvm_X.Id=\"1\"")
//       == u"Msvm_X.Id=\"1\""
#include <string>

namespace wmiproxy {

class SHvWmiConfigHelper {
public:
    // "A" to "Z" lowered; every other code unit, non-ASCII capitals included,
    // stays as it is.
    static std::u16string ToLowerInvariant(const std::u16string& text);
    // A text that begins with "\\" without everything up to its first colon;
    // any other text, and one without a colon, unchanged. Nothing is lowered.
    static std::u16string NormalizeObjectPath(const std::u16string& path);
    // The value with its first reference into "\root\virtualization" (in any
    // case; the v2 namespace is below it) cut from the last "\\" before the
    // namespace through the first colon after it. A value without the
    // namespace, without "\\" before it or without a colon after it comes back
    // unchanged; later references stay whole.
    static std::u16string RemoveFullObjectPath(const std::u16string& value);
};

}  // namespace wmiproxy
