#pragma once
// The kind of controller bus a disk command addresses, read from its input.
#include <string>

#include "Basekit/invoke/invoke_args.h"

namespace wmiproxy {

struct EHvBusType {
    enum : int { IDE = 1, SCSI = 2, PMEM = 3 };

    // Every "%arg%" of the pattern replaced by "BusType" names the integer
    // form, which wins (read unchecked); by "IsIdeBus" the boolean form (IDE
    // when true, else SCSI). Neither fails with "Failed to retrieve bus type
    // from command input using '<pattern>' argument name pattern".
    static int Parse(const wrap::CInvokeInputArgs& input, const std::string& pattern);
};

}  // namespace wmiproxy
