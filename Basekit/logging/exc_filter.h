#pragma once
// The filter that the texts of exceptions pass before they leave the process
// (the error results of a command session): a log filter applied to every
// message entry.
//
//   auto filter = std::make_shared<exc::exc_filter_t>(boost::make_shared<exc::exc_msg_filter_t>(
//       std::make_shared<alglib::filter::dict_log_filter_t>()));
//   filter->apply(*shared);   // every entry of the exception filtered
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/logging/log_filter.h"
#include "Basekit/runtime/exc_base.h"

namespace exc {

// A text filter of exception entries over a log filter.
class exc_msg_filter_t : public text_filter_t {
public:
    explicit exc_msg_filter_t(std::shared_ptr<logging::log_filter_t> filter) : filter_(std::move(filter)) {}
    // The text unchanged without a log filter.
    std::string filter(const std::string& text) const override { return filter_ ? filter_->filter(text) : text; }

private:
    std::shared_ptr<logging::log_filter_t> filter_;
};

class exc_filter_t {
public:
    explicit exc_filter_t(boost::shared_ptr<exc_msg_filter_t> filter) : filter_(std::move(filter)) {}
    // Passes every message entry of the exception through the filter.
    void apply(exc_base_t& e) const {
        if (filter_) e.transform_messages(filter_);
    }
    const boost::shared_ptr<exc_msg_filter_t>& msg_filter() const { return filter_; }

private:
    boost::shared_ptr<exc_msg_filter_t> filter_;
};

}  // namespace exc
