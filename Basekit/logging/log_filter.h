#pragma once
// A filter that texts pass before they are logged, replacing values that must
// not reach a log.
#include <list>
#include <map>
#include <string>

namespace logging {

class log_filter_t {
public:
    // The text with every dictionary string replaced.
    virtual std::string filter(const std::string& text) = 0;
    // Adds strings to find, each with its replacement; a string already known
    // keeps its replacement.
    virtual void add(const std::map<std::string, std::string>& entries) = 0;
    // Removes strings; unknown ones are ignored.
    virtual void remove(const std::list<std::string>& keys) = 0;
    virtual ~log_filter_t() = default;
};

}  // namespace logging
