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

// A request of the tool pipe: "cmd:<name> xml:<input>".
struct ToolRequest {
    std::u16string name;
    std::u16string input;
};
// The next request whose frame decodes; a frame that does not is answered
// "err:" with the reason and skipped. False when the other end has gone.
bool NextToolRequest(HANDLE pipe, ToolRequest& request);

}  // namespace tools
