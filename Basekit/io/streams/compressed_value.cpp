#include <boost/make_shared.hpp>

#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/io/streams/zlib_inflate.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Pal/textcodec/textcodec.h"

namespace io {

template <class DevBase>
byte_vector_ptr basic_binary_stream_tt<DevBase>::read_compressed_bytes() {
    std::uint32_t header = 0;
    std::uint32_t stored = 0;
    read_uint32(header);
    read_uint32(stored);
    const bool compressed = (header & 0x80000000u) != 0;
    const std::uint32_t size = header & 0x7FFFFFFFu;
    check_peer_size(stored);
    if (compressed) check_peer_size(size);
    auto bytes = boost::make_shared<std::vector<std::uint8_t>>(stored);
    // A stream that ends early fails here rather than leaving zeros in the value.
    if (stored != 0) read_exact(bytes->data(), stored);
    if (!compressed) return bytes;
    util::SInflateOptions options;
    options.limit = valueLimit_;
    return util::InflateToSize(bytes, size, options);
}

template <class DevBase>
std::string basic_binary_stream_tt<DevBase>::read_compressed_string() {
    const byte_vector_ptr bytes = read_compressed_bytes();
    if (bytes->size() % 2 != 0) throw exc::runtime_exc_t("Malformed UTF-16 compressed string");
    std::u16string units(bytes->size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8));
    auto text = pal::textcodec::Utf16ToUtf8(units, pal::textcodec::BadInput::Refuse);
    if (!text) throw exc::runtime_exc_t("Invalid UTF-16");
    return std::move(text.text);
}

template byte_vector_ptr basic_binary_stream_tt<io_dev_redirector_t>::read_compressed_bytes();
template std::string basic_binary_stream_tt<io_dev_redirector_t>::read_compressed_string();

}  // namespace io
