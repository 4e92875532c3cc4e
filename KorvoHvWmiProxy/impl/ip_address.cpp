// Kept apart from the Windows headers, which the parser's own do not mix with.
#include "KorvoHvWmiProxy/impl/ip_address.h"

#include <string>

#include <boost/asio/ip/address.hpp>

namespace wmiproxy::methods {

EIpFamily IpAddressFamily(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return EIpFamily::None;
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(text), error);
    if (error) return EIpFamily::None;
    return address.is_v4() ? EIpFamily::V4 : EIpFamily::V6;
}

}  // namespace wmiproxy::methods
