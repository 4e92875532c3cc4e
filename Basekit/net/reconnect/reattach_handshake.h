#pragma once
// The server's side of the handshake that runs on a reattached connection.
//
// After the server's two positive acknowledgements:
//   server -> client  i32 recoverable, i32 forced close   (written together)
//   client -> server  i32 recoverable, i32 forced close
//   server -> client  positive acknowledgement
//   client -> server  acknowledgement
// and only when the channel goes on:
//   server -> client  i64 last data serial received
//   client -> server  i64 last data serial received
#include "Basekit/io/devices/io_dev.h"
#include "Basekit/net/reconnect/confirmations.h"

namespace alglib::reconnect {

// Tells the client whether the channel can go on and learns the same of it.
// A forced close on either side throws force_close_exc_t with "Connection was
// forcibly closed after post-reconnect handshake."; a side that cannot go on
// throws unrecoverable_exc_t with "Post-reconnect handshake returned an error.".
// The acknowledgements are exchanged in every case.
void reattach_handshake(const io::io_dev_ptr& device, bool recoverable, bool forcedClose);

// Sends the last serial received, reads the client's and trims the history by it.
void exchange_serials(const io::io_dev_ptr& device, confirmation_sender_t& sender, traffic_history_t& history);

}  // namespace alglib::reconnect
