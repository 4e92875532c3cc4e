/*
 * Copies a caught time-out to the heap or throws it again, keeping its own type.
 */
#include "Basekit/net/socket_exc.h"

#include <boost/make_shared.hpp>

namespace exc {

boost::shared_ptr<exc_base_t> socket_timeout_exc_t::clone() const {
    return boost::make_shared<socket_timeout_exc_t>(*this);
}

void socket_timeout_exc_t::rethrow() const { throw *this; }

}  // namespace exc
