#include "Basekit/io/message/deserialization_context.h"

#include <boost/make_shared.hpp>

namespace io::message {

CMessageDeserializationContext::CMessageDeserializationContext() {
    auto generic = boost::make_shared<CGenericMessageFactory>();
    factories_[0] = generic;
    factories_[1] = generic;
}

}  // namespace io::message
