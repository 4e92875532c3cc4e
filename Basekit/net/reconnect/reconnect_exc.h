#pragma once
// The exceptions of the reconnectable transport. Each keeps its class when it is
// stored (a queue, a completion object) and rethrown elsewhere, and when context
// text is added to it.
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "Basekit/runtime/exc_base.h"

namespace alglib::reconnect {

template <class T>
class cloneable_exc_tt : public exc::exc_base_t {
public:
    using exc::exc_base_t::exc_base_t;
    boost::shared_ptr<exc::exc_base_t> clone() const override {
        return boost::make_shared<T>(static_cast<const T&>(*this));
    }
    [[noreturn]] void rethrow() const override { throw static_cast<const T&>(*this); }
};

// The channel was closed by force, on this side or by the peer.
class force_close_exc_t : public cloneable_exc_tt<force_close_exc_t> {
public:
    force_close_exc_t() : cloneable_exc_tt("Connection was forcibly closed.") {}
};

// A failure after which the channel cannot go on; not retried.
class unrecoverable_exc_t : public cloneable_exc_tt<unrecoverable_exc_t> {
public:
    explicit unrecoverable_exc_t(const std::string& text) : cloneable_exc_tt(text) {}
};

// Reads after the end of the channel and writes after its stop request; carries
// the event of a connection that the peer closed.
class reconnectable_protocol_closed_exc_t : public cloneable_exc_tt<reconnectable_protocol_closed_exc_t> {
public:
    reconnectable_protocol_closed_exc_t() : cloneable_exc_tt("Reconnectable protocol device was closed.") {
        add_event(exc::trace_event_closed_by_peer);
    }
};

}  // namespace alglib::reconnect
