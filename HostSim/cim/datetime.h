#pragma once
// CIM datetime texts.
#include <chrono>
#include <string>

namespace hostsim::cim {

// "yyyymmddHHMMSS.mmmmmm+000" in UTC.
std::u16string CimDateTime(std::chrono::system_clock::time_point t);
// "ddddddddHHMMSS.mmmmmm:000".
std::u16string CimInterval(std::chrono::microseconds d);

}  // namespace hostsim::cim
