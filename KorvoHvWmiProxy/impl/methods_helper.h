#pragma once
// The members of a virtual machine collection: their ids from WMI paths, and
// a collection tree in a command's output.
#include <map>
#include <string>
#include <vector>

#include "Basekit/invoke/invoke_args.h"

namespace wmiproxy::methods {

// Group id -> member ids, in the order of the map and of each vector.
using collected_groups_t = std::map<std::u16string, std::vector<std::u16string>>;

class CHvWmiMethodsHelper {
public:
    // The value of the path's last key without its quotes and backslashes:
    // 'Msvm_ComputerSystem.Name="{GUID}"' gives "{GUID}". A path that begins
    // with its last "=" fails with "Unknown collected object string"; one
    // without "=" gives the text from its second character on.
    static std::u16string GetIdFromCollectedObject(const std::u16string& path);
    // Appends the output element of the name holding one "GrouInfo" element
    // (attribute "Id") per group, each holding one "ChildInfo" element
    // (attribute "Id") per member.
    static void AttachCollectedInfoToOutputArgs(wrap::CInvokeOutputArgsBuilder& output, const std::string& name,
                                                const collected_groups_t& groups);
};

}  // namespace wmiproxy::methods
