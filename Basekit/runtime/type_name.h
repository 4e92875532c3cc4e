#pragma once
// The name of a class as the run-time type information shows it in texts,
// e.g. "class io::mem_dev_tt<...>".
#include <string>
#include <typeinfo>

namespace util {

std::string RuntimeClassName(const std::type_info& type);

}  // namespace util
