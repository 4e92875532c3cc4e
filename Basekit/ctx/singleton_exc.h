#pragma once
// The two failures of the singleton manager: the manager is missing or locked,
// or a singleton's entry holds no object. A single message entry each; clone
// and rethrow keep the class.
#include <string>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/exc_base.h"

namespace util {

class CSingletonIsNotInitializedExc : public exc::exc_base_t {
public:
    CSingletonIsNotInitializedExc() = default;
    explicit CSingletonIsNotInitializedExc(const std::string& message) : exc_base_t(message) {}

    boost::shared_ptr<exc::exc_base_t> clone() const override {
        return boost::make_shared<CSingletonIsNotInitializedExc>(*this);
    }
    [[noreturn]] void rethrow() const override { throw CSingletonIsNotInitializedExc(*this); }
};

class CSingletonManagerIsNotInitializedExc : public exc::exc_base_t {
public:
    CSingletonManagerIsNotInitializedExc() = default;
    explicit CSingletonManagerIsNotInitializedExc(const std::string& message) : exc_base_t(message) {}

    boost::shared_ptr<exc::exc_base_t> clone() const override {
        return boost::make_shared<CSingletonManagerIsNotInitializedExc>(*this);
    }
    [[noreturn]] void rethrow() const override { throw CSingletonManagerIsNotInitializedExc(*this); }
};

}  // namespace util
