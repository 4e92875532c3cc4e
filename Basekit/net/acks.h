#pragma once
// Acknowledgements of the connection preamble and the authentication
// exchange: an int32 code, followed for some codes by an error code and a text.
//
//   -1             positive
//   -2, text       negative with the error text (the sender then pauses)
//   -3, text       the object already exists
//   -4, code, text negative with an error code
//
// A text is a uint32 byte count and the bytes.
#include <chrono>
#include <string>

#include "Basekit/io/streams/binary_stream.h"

namespace io {

// A failure is rethrown with the trace entry "Failed to send positive acknowledge.".
void SendPositiveAck(binary_stream_tt& stream);
// Writes -2 and the text, then pauses before the caller closes the
// connection. A failure is logged ("Failed to send negative acknowledge.")
// and not passed on: the caller is already on a failure path.
void SendNegativeAck(binary_stream_tt& stream, const std::string& text);
// Returns for -1; throws exc::CRemoteExc (-2, -4), exc::CAlreadyExistsExc (-3)
// or "Unknown acknowledge code: [%1]." for any other code.
void ReceiveAck(binary_stream_tt& stream);

// The pause after a negative acknowledgement, 2000 ms unless a test sets another.
void SetNegativeAckPause(std::chrono::milliseconds pause) noexcept;
std::chrono::milliseconds GetNegativeAckPause() noexcept;

}  // namespace io
