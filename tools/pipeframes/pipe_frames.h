#pragma once
// The serving end of a tool pipe as the stand-in child tools use it: whole
// request messages in, reply frames out, over a pipe handle opened without
// overlapped I/O.
#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

namespace tools {

// The next whole message; false when the other end has gone.
bool ReadRequest(HANDLE pipe, std::vector<std::uint8_t>& out);
// The bytes as one message.
bool WriteBytes(HANDLE pipe, const void* data, std::size_t size);
// A reply frame of the text, without data block.
bool WriteReply(HANDLE pipe, const std::u16string& text);

}  // namespace tools
