#pragma once
// Shared by the files of the system information facility.

namespace pal::sysinfo::detail {

// Keeps the table of functions offered by name in every program that uses the facility.
void LinkExports();

}  // namespace pal::sysinfo::detail
