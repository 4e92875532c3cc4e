#include "Basekit/runtime/runtime_exc.h"

#include "Basekit/runtime/buf_reader.h"
#include "Basekit/runtime/mem_writer.h"

namespace exc {

boost::shared_ptr<exc_base_t> runtime_exc_t::clone() const {
    return boost::shared_ptr<exc_base_t>(new runtime_exc_t(*this));
}

void runtime_exc_t::rethrow() const { throw runtime_exc_t(*this); }

void runtime_exc_t::deserialize(CBufReader& reader) {
    exc_base_t::deserialize(reader);
    code_ = static_cast<std::int32_t>(reader.ReadUInt32());
}

void runtime_exc_t::serialize(CMemWriter& writer) const {
    exc_base_t::serialize(writer);
    writer.WriteInt32(code_);
}

}  // namespace exc
