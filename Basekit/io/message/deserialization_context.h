#pragma once
// The registry from message class to the factory that reads messages of that
// class. The common-library context owns one; the generic factory serves the
// classes 0 (generic message) and 1 (exception message).
#include <cstdint>
#include <map>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

namespace io::message {

// Reads messages of its classes. Reading itself arrives with the message layer.
class IMessageFactory {
public:
    virtual ~IMessageFactory() = default;
};

class CGenericMessageFactory : public IMessageFactory {};

class CMessageDeserializationContext {
public:
    // Registers one generic factory under the classes 0 and 1.
    CMessageDeserializationContext();
    CMessageDeserializationContext(const CMessageDeserializationContext&) = delete;
    CMessageDeserializationContext& operator=(const CMessageDeserializationContext&) = delete;

private:
    boost::mutex lock_;
    std::map<std::uint32_t, boost::shared_ptr<IMessageFactory>> factories_;
};

}  // namespace io::message
