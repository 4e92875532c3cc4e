#pragma once
// exc::CExc<T>: the base of an exception class that may carry data of its own
// on the stream form. The form is that of exc_base_t followed by the class's
// block: a uint32 byte count and the bytes that write_specific produced.
//
//   class CMyExc : public exc::CExc<CMyExc> {
//   public:
//       using exc::CExc<CMyExc>::CExc;
//   };
//
// A class that keeps the default write_specific and read_specific writes the
// empty block (00 00 00 00) and skips whatever block it reads.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/runtime/buf_reader.h"
#include "Basekit/runtime/exc_base.h"
#include "Basekit/runtime/mem_writer.h"

namespace exc {

template <class T>
class CExc : public exc_base_t {
public:
    CExc() = default;
    explicit CExc(const std::string& message) : exc_base_t(message) {}
    CExc(const CExc&) = default;

    boost::shared_ptr<exc_base_t> clone() const override { return boost::make_shared<T>(static_cast<const T&>(*this)); }
    [[noreturn]] void rethrow() const override { throw static_cast<const T&>(*this); }

    void serialize(CMemWriter& writer) const override {
        exc_base_t::serialize(writer);
        CMemWriter block;
        write_specific(block);
        writer.WriteInt32(static_cast<std::int32_t>(static_cast<std::uint32_t>(block.size())));
        writer.Write(block.data(), block.size());
    }
    void deserialize(CBufReader& reader) override {
        exc_base_t::deserialize(reader);
        const std::uint32_t n = reader.ReadUInt32();
        const std::uint8_t* p = reader.Take(n);
        CBufReader block(std::make_shared<const std::vector<std::uint8_t>>(p, p + n), reader.max_length());
        read_specific(block);
    }

protected:
    // The class's own data; nothing by default.
    virtual void write_specific(CMemWriter& writer) const {}
    virtual void read_specific(CBufReader& reader) {}
};

}  // namespace exc
