/*
 * Writes and reads generic messages, which are maps from a 32-bit key to a typed value. A message
 * goes out as one block, with a short head and then key, type and value for each item; the
 * contents of Blob items follow the block in the same order. The reader loads the whole block into
 * a Blob, walks it with a CSerializationStream and turns to the outer stream for the Blob items.
 * That is why the item types have two pairs of Read and Write, one per kind of stream. Numbers are
 * copied as they lie in memory, without byte swapping.
 */
#include "Basekit/io/message/message.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <boost/make_shared.hpp>

#include "Basekit/exc/special_exc.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/unicode.h"

namespace io::message {

namespace {

// Blob bytes and header blocks are read in steps of at most this many bytes.
constexpr std::uint64_t kReadStep = 64 * 1024;

// Shared by the cursor and by the length checks that run ahead of an allocation, so both fail with
// the same text.
[[noreturn]] void ThrowNotEnoughData() {
    throw exc::runtime_exc_t("CSerializationStream::Read(): Failed to read from buffer, not enough data");
}

// Refusing a negative count here lets the callers cast it to an unsigned size. The text is passed
// in because it names the item type being read.
std::int32_t ReadCount(CSerializationStream& stream, const char* negativeText) {
    std::int32_t n = 0;
    stream.Read(&n, sizeof(n));
    if (n < 0) throw exc::runtime_exc_t(negativeText);
    return n;
}

std::int32_t ReadCount(bin_stream_t& stream, const char* negativeText) {
    std::int32_t n = 0;
    stream.read_exact(&n, sizeof(n));
    if (n < 0) throw exc::runtime_exc_t(negativeText);
    return n;
}

const char kStringNegative[] = "String::Read(): Failed to read string with negative length";
const char kWStringNegative[] = "WString::Read(): Failed to read string with negative length";

std::string Decimal(std::int64_t v) { return std::to_string(v); }
std::string Decimal(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// ---- message classes ------------------------------------------------------------

std::string GetMessageClassName(std::int32_t classId) {
    // Ids between 1 and 100, above 107 or below 0 take the default branch, which puts the number
    // in the text.
    switch (classId) {
        case 0: return "Generic message";
        case 1: return "Exception message";
        case 100: return "NAS Main extent message";
        case 101: return "NAS Main Meta extent message";
        case 102: return "NAS Main Data extent message";
        case 103: return "NAS Secondary extent message";
        case 104: return "NAS Secondary Meta extent message";
        case 105: return "NAS Secondary Data extent message";
        case 106: return "NAS Proxy message";
        case 107: return "NAS Master message";
        default: return "Unknown message class (" + std::to_string(classId) + ")";
    }
}

std::string IMessage::DescribeHeader(const SMessageHeader& header) {
    return "Class: " + GetMessageClassName(header.class_id) + ", Sequence: " + std::to_string(header.sequence);
}

// ---- numeric items --------------------------------------------------------------

template <class Derived, std::uint8_t Code, class T>
std::string CMessageDataNumeric<Derived, Code, T>::ToString() const {
    // Indexed by the type code. The blank names belong to code 0 and to codes 1, 12, 13 and 14,
    // the blob, strings and GUID, which are not numeric items and have a ToString of their own.
    static const char* const names[] = {"",      "",       "Int8",  "UInt8",   "Int16",   "UInt16",
                                        "Int32", "UInt32", "Int64", "UInt64",  "Float32", "Float64",
                                        "",      "",       "",      "Boolean", "Time"};
    std::string text = std::string("(") + names[Code] + ") ";
    char buf[64];
    if constexpr (Code == 10) {
        std::snprintf(buf, sizeof(buf), "%.6f", static_cast<double>(value_));
        text += buf;
    } else if constexpr (Code == 11) {
        std::snprintf(buf, sizeof(buf), "%.14f", value_);
        text += buf;
    } else if constexpr (Code == 15) {
        text += value_ ? "true" : "false";
    } else if constexpr (Code == 16) {
        // Printed as 16 hexadecimal digits with leading zeros: a value of 255 gives "(Time)
        // 00000000000000ff".
        std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(value_));
        text += buf;
    } else if constexpr (std::is_signed_v<T>) {
        // The cast selects an overload of Decimal; a narrower integer would convert equally well
        // to both and the call would not compile.
        text += Decimal(static_cast<std::int64_t>(value_));
    } else {
        text += Decimal(static_cast<std::uint64_t>(value_));
    }
    return text;
}

// A byte on the wire: any non-zero value reads as true.
template <>
void CMessageDataNumeric<Boolean, 15, bool>::Read(CSerializationStream& stream) {
    // Read through an integer because a byte such as 2 copied straight into a bool would not be a
    // valid bool value.
    std::uint8_t byte = 0;
    stream.Read(&byte, 1);
    value_ = byte != 0;
}
template <>
void CMessageDataNumeric<Boolean, 15, bool>::Read(bin_stream_t& stream) {
    std::uint8_t byte = 0;
    stream.read_exact(&byte, 1);
    value_ = byte != 0;
}

// ToString is defined in this source file, so other sources link to these instantiations. The
// Boolean line has to stay below the two Read specializations above, since a member may not be
// specialized after it has been instantiated.
template class CMessageDataNumeric<Int8, 2, std::int8_t>;
template class CMessageDataNumeric<UInt8, 3, std::uint8_t>;
template class CMessageDataNumeric<Int16, 4, std::int16_t>;
template class CMessageDataNumeric<UInt16, 5, std::uint16_t>;
template class CMessageDataNumeric<Int32, 6, std::int32_t>;
template class CMessageDataNumeric<UInt32, 7, std::uint32_t>;
template class CMessageDataNumeric<Int64, 8, std::int64_t>;
template class CMessageDataNumeric<UInt64, 9, std::uint64_t>;
template class CMessageDataNumeric<Float32, 10, float>;
template class CMessageDataNumeric<Float64, 11, double>;
template class CMessageDataNumeric<Boolean, 15, bool>;
template class CMessageDataNumeric<Time, 16, std::uint64_t>;

// ---- strings and GUIDs ------------------------------------------------------------

void String::Write(bin_stream_t& stream) const {
    // The count is in bytes and no terminator is written: "abc" takes 4 + 3 = 7 bytes.
    const auto n = static_cast<std::int32_t>(value_.size());
    stream.write_exact(&n, sizeof(n));
    stream.write_exact(value_.data(), value_.size());
}
void String::Write(CSerializationStream& stream) const {
    const auto n = static_cast<std::int32_t>(value_.size());
    stream.Write(&n, sizeof(n));
    stream.Write(value_.data(), n);
}
void String::Read(bin_stream_t& stream) {
    const std::int32_t n = ReadCount(stream, kStringNegative);
    std::string value;
    // In steps, so a count no bytes follow does not allocate ahead of them.
    for (std::uint64_t done = 0; done < static_cast<std::uint64_t>(n);) {
        // For a count of 100000 the steps are 65536 and then 34464 bytes.
        const std::uint64_t step = std::min<std::uint64_t>(kReadStep, n - done);
        value.resize(done + step);
        stream.read_exact(value.data() + done, step);
        done += step;
    }
    // The member is replaced after the last step, so a read that throws leaves the old value in
    // place.
    value_ = std::move(value);
}
void String::Read(CSerializationStream& stream) {
    const std::int32_t n = ReadCount(stream, kStringNegative);
    // The bytes are already in memory here, so one comparison before the allocation does the work
    // of the steps in the other overload.
    if (n > stream.remaining()) ThrowNotEnoughData();
    std::string value(static_cast<std::size_t>(n), '\0');
    stream.Read(value.data(), n);
    value_ = std::move(value);
}

// The count is in UTF-16 units, not bytes: two units are written as a count of 2 and 4 bytes of
// text. Both readers double it in the same way.
void WString::Write(bin_stream_t& stream) const {
    const auto n = static_cast<std::int32_t>(value_.size());
    stream.write_exact(&n, sizeof(n));
    stream.write_exact(value_.data(), value_.size() * 2);
}
void WString::Write(CSerializationStream& stream) const {
    const auto n = static_cast<std::int32_t>(value_.size());
    stream.Write(&n, sizeof(n));
    stream.Write(value_.data(), n * 2);
}
void WString::Read(bin_stream_t& stream) {
    const std::int32_t n = ReadCount(stream, kWStringNegative);
    std::u16string value;
    for (std::uint64_t done = 0; done < static_cast<std::uint64_t>(n);) {
        // Both done and step count units, which is what resize and the pointer offset expect; the
        // byte count given to the stream is twice that.
        const std::uint64_t step = std::min<std::uint64_t>(kReadStep, n - done);
        value.resize(done + step);
        stream.read_exact(value.data() + done, step * 2);
        done += step;
    }
    value_ = std::move(value);
}
void WString::Read(CSerializationStream& stream) {
    const std::int32_t n = ReadCount(stream, kWStringNegative);
    // Doubled in 64 bits, because a count of 0x40000000 would overflow 32. Once the check has
    // passed, n * 2 is within the cursor's 32-bit capacity and the plain multiplication below
    // cannot overflow.
    if (static_cast<std::int64_t>(n) * 2 > stream.remaining()) ThrowNotEnoughData();
    std::u16string value(static_cast<std::size_t>(n), u'\0');
    stream.Read(value.data(), n * 2);
    value_ = std::move(value);
}
std::string WString::ToString() const { return "(WString) \"" + util::WideToUtf8NoThrow(value_) + "\""; }

namespace {
// Copies field by field, with the first three in the machine's byte order. On a little-endian
// machine a Data1 of 0x11223344 becomes 44 33 22 11, while the eight bytes of Data4 keep their
// order.
void GuidToBytes(const GUID& g, std::uint8_t out[16]) {
    std::memcpy(out, &g.Data1, 4);
    std::memcpy(out + 4, &g.Data2, 2);
    std::memcpy(out + 6, &g.Data3, 2);
    std::memcpy(out + 8, g.Data4, 8);
}
// The exact inverse of GuidToBytes; the offsets 0, 4, 6 and 8 have to change in both together.
GUID GuidFromBytes(const std::uint8_t in[16]) {
    GUID g{};
    std::memcpy(&g.Data1, in, 4);
    std::memcpy(&g.Data2, in + 4, 2);
    std::memcpy(&g.Data3, in + 6, 2);
    std::memcpy(g.Data4, in + 8, 8);
    return g;
}
}  // namespace

void Guid::Write(bin_stream_t& stream) const {
    std::uint8_t bytes[16];
    GuidToBytes(value_, bytes);
    stream.write_exact(bytes, 16);
}
void Guid::Write(CSerializationStream& stream) const {
    std::uint8_t bytes[16];
    GuidToBytes(value_, bytes);
    stream.Write(bytes, 16);
}
void Guid::Read(bin_stream_t& stream) {
    std::uint8_t bytes[16];
    stream.read_exact(bytes, 16);
    value_ = GuidFromBytes(bytes);
}
void Guid::Read(CSerializationStream& stream) {
    std::uint8_t bytes[16];
    stream.Read(bytes, 16);
    value_ = GuidFromBytes(bytes);
}
std::string Guid::ToString() const { return "(Guid) " + util::GuidToString(value_); }

// ---- blobs ----------------------------------------------------------------------

namespace {
// Run by both Blob constructors, so a missing pool shows up at once and not at a later Resize.
void CheckPool(const bufs_pool_ptr& pool) {
    if (!pool) throw exc::CKorvoInternalError("boost::shared_ptr<io::block::bufs_pool_t> is null");
}
void CheckLength(std::uint64_t n, const char* what) {
    // The bound is exclusive: a length equal to kMaxLength is already refused.
    if (n >= Blob::kMaxLength)
        throw exc::CKorvoInternalError(std::string(what) + " Max blob size: [" + std::to_string(Blob::kMaxLength) +
                                       "], New blob size: [" + std::to_string(n) + "]");
}
}  // namespace

Blob::Blob(bufs_pool_ptr pool) : pool_(std::move(pool)) { CheckPool(pool_); }

Blob::Blob(std::uint64_t n, int fillMode, bufs_pool_ptr pool) : pool_(std::move(pool)) {
    CheckPool(pool_);
    CheckLength(n, "Failed to create blob.");
    // An empty blob has no storage at all, so code that uses storage_ must allow for null.
    if (n != 0) {
        storage_ = io::block::CreatePooledBuf(n, pool_);
        // Mode 1 clears the bytes; with another mode they are left as the pool delivered them.
        if (fillMode == 1) std::memset(storage_->GetData(), 0, static_cast<std::size_t>(n));
    }
    length_ = n;
}

// Storage grows when it is too small but does not shrink, except that length 0 releases it. Going
// from 10 to 4 and then to 8 reuses the same buffer, and the bytes between 4 and 8 are not cleared
// here.
void Blob::Resize(std::uint64_t n) {
    CheckLength(n, "Failed to resize buffer.");
    if (n == 0) {
        storage_.reset();
    } else if (storage_) {
        if (storage_->GetSize() < n) storage_->Resize(n);
    } else {
        storage_ = io::block::CreatePooledBuf(n, pool_);
    }
    length_ = n;
}

// Replaces the contents from offset 0. The full length is checked before the first byte is read,
// so an oversized count consumes nothing. If the stream ends early, the blob keeps the length of
// the step that failed, with its tail not filled from the stream.
void Blob::ReadBytes(bin_stream_t& stream, std::uint64_t n) {
    CheckLength(n, "Failed to resize buffer.");
    // The loop does not run for 0, so the previous contents have to be dropped here.
    if (n == 0) Resize(0);
    for (std::uint64_t done = 0; done < n;) {
        const std::uint64_t step = std::min(kReadStep, n - done);
        Resize(done + step);
        // data() is fetched again after Resize, which may have moved the storage. The growth also
        // has to preserve the bytes of the earlier steps.
        stream.read_exact(data() + done, static_cast<std::size_t>(step));
        done += step;
    }
}

void Blob::Write(bin_stream_t& stream) const {
    stream.write_uint32(static_cast<std::uint32_t>(length_));
    // With length 0 there is no storage to point at, so the count alone is written.
    if (length_ != 0) stream.write_exact(data(), static_cast<std::size_t>(length_));
}
void Blob::Write(CSerializationStream& stream) const {
    const auto n = static_cast<std::uint32_t>(length_);
    stream.Write(&n, sizeof(n));
    // A zero length needs no branch here, because the cursor returns before it looks at the
    // pointer.
    stream.Write(data(), static_cast<std::int32_t>(n));
}
void Blob::Read(bin_stream_t& stream) {
    std::uint32_t n = 0;
    stream.read_uint32(n);
    ReadBytes(stream, n);
}
void Blob::Read(CSerializationStream& stream) {
    std::uint32_t n = 0;
    stream.Read(&n, sizeof(n));
    // Compared as unsigned, so a count above 0x7FFFFFFF is not mistaken for a negative one. What
    // passes is within the capacity, which makes the signed cast below exact.
    if (n > static_cast<std::uint32_t>(stream.remaining())) ThrowNotEnoughData();
    Resize(n);
    stream.Read(data(), static_cast<std::int32_t>(n));
}
std::string Blob::ToString() const {
    // The capacity is the size of the storage, which can exceed the length after the blob has been
    // shortened.
    return "(Blob) Length = " + std::to_string(length_) +
           ", Capacity = " + std::to_string(storage_ ? storage_->GetSize() : 0);
}

// ---- the cursor -----------------------------------------------------------------

CSerializationStream::CSerializationStream(boost::shared_ptr<Blob> data) : data_(std::move(data)) {
    if (!data_)
        throw exc::runtime_exc_t("CSerializationStream::CSerializationStream(): Incorrect parameter <data: {null}>");
    // Pointer and capacity are taken once. The shared pointer keeps the blob alive, but resizing
    // it while the cursor is in use could move the bytes and leave cursor_ pointing at the old
    // place.
    cursor_ = data_->data();
    capacity_ = static_cast<std::int32_t>(data_->length());
}

void CSerializationStream::Write(const void* data, std::int32_t n) {
    if (n == 0) return;
    // Comparing with the space left avoids the sum used_ + n, which could overflow. The negative
    // test must come before the cast to size_t, which would turn -1 into a huge length.
    if (n < 0 || n > capacity_ - used_)
        throw exc::runtime_exc_t("CSerializationStream::Write(): Failed to write into buffer, not enough space");
    std::memcpy(cursor_, data, static_cast<std::size_t>(n));
    cursor_ += n;
    used_ += n;
}

// Uses the same position as Write, so reading back what was written takes a new cursor over the
// blob. A request that is too long throws before it copies or moves anything.
void CSerializationStream::Read(void* buffer, std::int32_t n) {
    if (n == 0) return;
    if (n < 0 || n > capacity_ - used_) ThrowNotEnoughData();
    std::memcpy(buffer, cursor_, static_cast<std::size_t>(n));
    cursor_ += n;
    used_ += n;
}

// ---- the generic message ----------------------------------------------------------

void CGenericMessage::Set(std::uint32_t key, data_ptr value) {
    // With null kept out of the map, Write can use the items without checking them.
    if (!value) throw exc::runtime_exc_t("CGenericMessage::Set(): Incorrect parameter <value: {null}>");
    // A key that is already present gets the new value, so when a received message repeats a key
    // the last item wins.
    items_[key] = std::move(value);
}

void CGenericMessage::Write(bin_stream_t& stream, const bufs_pool_ptr& pool) const {
    // Counts what follows the length field: 8 bytes for identifier and item count, then 5 per item
    // for key and type, plus the value unless it is a Blob. An item of size 4 and a Blob give 8 +
    // 9 + 5 = 22.
    std::uint64_t l = 8;
    for (const auto& [key, item] : items_) l += 5 + (item->GetType() == 1 ? 0 : item->GetSize());
    // The extra 5 bytes are the marker and the length field, so the 22 above makes a block of 27.
    // GetSize has to agree with what the item writes: too small and the cursor throws, too large
    // and zero bytes trail the last item.
    auto block = boost::make_shared<Blob>(l + 5, 1, pool);
    CSerializationStream cursor(block);
    const std::uint8_t marker = kMarker;
    const auto l32 = static_cast<std::uint32_t>(l);
    const std::uint32_t identifier = kClassIdentifier;
    const auto count = static_cast<std::uint32_t>(items_.size());
    cursor.Write(&marker, 1);
    cursor.Write(&l32, 4);
    cursor.Write(&identifier, 4);
    cursor.Write(&count, 4);
    for (const auto& [key, item] : items_) {
        const std::uint8_t type = item->GetType();
        cursor.Write(&key, 4);
        cursor.Write(&type, 1);
        // For a Blob the block holds the key and type alone; its length and bytes go out after the
        // block.
        if (type != 1) item->Write(cursor);
    }
    stream.write_exact(block->data(), static_cast<std::size_t>(l + 5));
    // Has to run in the same item order as the loop above, because the reader matches blobs to
    // their keys by position.
    for (const auto& [key, item] : items_)
        if (item->GetType() == 1) item->Write(stream);
}

boost::shared_ptr<CGenericMessage> CGenericMessage::Deserialize(bin_stream_t& stream, const bufs_pool_ptr& pool) {
    std::uint8_t marker = 0;
    stream.read_exact(&marker, 1);
    // Null tells the caller that this is not a generic message; the marker byte has been consumed
    // by then.
    if (marker != kMarker) return {};
    std::uint32_t l = 0;
    stream.read_exact(&l, 4);
    if (l == 0) throw exc::runtime_exc_t("Failed to read from stream");
    // L is a signed count on the wire: widened with its sign.
    const auto widened = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(l)));
    // Widening with the sign makes a negative length fail this check: 0xFFFFFFFF becomes the
    // largest 64-bit value instead of a count of about 4 GB.
    CheckLength(widened, "Failed to create blob.");
    auto body = boost::make_shared<Blob>(pool);
    // Reads the block to its end, which leaves the stream at the first Blob item.
    body->ReadBytes(stream, widened);
    CSerializationStream cursor(body);
    std::uint32_t identifier = 0;
    cursor.Read(&identifier, 4);
    if (identifier != kClassIdentifier)
        throw exc::runtime_exc_t("CGenericMessage::Deserialize(): Identifier of {CGenericMessage} class is incorrect");
    std::uint32_t count = 0;
    // A body shorter than 8 bytes fails by now through the cursor: with a length of 6 the
    // identifier is read and the count finds 2 bytes left.
    cursor.Read(&count, 4);
    auto message = boost::make_shared<CGenericMessage>();
    // Nothing is reserved from the count. An item uses at least 5 bytes of the body, so a count
    // that is too high ends in the cursor's error.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t key = 0;
        std::uint8_t type = 0;
        cursor.Read(&key, 4);
        cursor.Read(&type, 1);
        data_ptr item = CreateDataItemByType(type, pool);
        // Blob contents lie behind the block, so they come from the stream while the cursor stays
        // at the next key.
        if (type == 1)
            item->Read(stream);
        else
            item->Read(cursor);
        message->Set(key, std::move(item));
    }
    return message;
}

data_ptr CGenericMessage::CreateDataItemByType(std::uint8_t type, const bufs_pool_ptr& pool) {
    // Must precede the lookup, since the table below has entries for 0 to 16 alone.
    if (type > 16)
        throw exc::CKorvoInternalError(
            "CGenericMessage::CreateDataItemByType: Failed to create message data item. Unknown type specified '" +
            std::to_string(type) + "'.");
    using creator_t = data_ptr (*)();
    // The position in the table is the type code, so an entry must not be moved. The creators are
    // plain function pointers and cannot carry a pool, which is why Blob has no entry and is built
    // separately.
    static const creator_t creators[17] = {
        nullptr,
        nullptr,
        [] { return data_ptr(boost::make_shared<Int8>()); },
        [] { return data_ptr(boost::make_shared<UInt8>()); },
        [] { return data_ptr(boost::make_shared<Int16>()); },
        [] { return data_ptr(boost::make_shared<UInt16>()); },
        [] { return data_ptr(boost::make_shared<Int32>()); },
        [] { return data_ptr(boost::make_shared<UInt32>()); },
        [] { return data_ptr(boost::make_shared<Int64>()); },
        [] { return data_ptr(boost::make_shared<UInt64>()); },
        [] { return data_ptr(boost::make_shared<Float32>()); },
        [] { return data_ptr(boost::make_shared<Float64>()); },
        [] { return data_ptr(boost::make_shared<String>()); },
        [] { return data_ptr(boost::make_shared<WString>()); },
        [] { return data_ptr(boost::make_shared<Guid>()); },
        [] { return data_ptr(boost::make_shared<Boolean>()); },
        [] { return data_ptr(boost::make_shared<Time>()); },
    };
    if (type == 1) return boost::make_shared<Blob>(pool);
    // Code 1 has been handled above, so the empty entry met here is that of code 0.
    if (!creators[type])
        throw exc::CKorvoInternalError(
            "CGenericMessage::CreateDataItemByType: Failed to find a creator for message data item type '" +
            std::to_string(type) + "'");
    return creators[type]();
}

}  // namespace io::message
