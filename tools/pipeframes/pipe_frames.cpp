/*
 * Moves whole messages over a pipe and cuts decoded requests into name and input; the pipe marks
 * where a message ends.
 */
#include "tools/pipeframes/pipe_frames.h"

#include "Basekit/invoke/pipe_message.h"
#include "Basekit/runtime/unicode.h"

namespace tools {

bool ReadRequest(HANDLE pipe, std::vector<std::uint8_t>& out) {
    out.clear();
    std::uint8_t part[4096];
    for (;;) {
        DWORD got = 0;
        const BOOL ok = ReadFile(pipe, part, sizeof part, &got, nullptr);
        // A message longer than the buffer fails with ERROR_MORE_DATA but still fills it, so the
        // part is kept before the result is examined: 5,000 bytes come as 4,096 and 904.
        out.insert(out.end(), part, part + got);
        if (ok) return true;
        if (GetLastError() != ERROR_MORE_DATA) return false;
    }
}

bool WriteBytes(HANDLE pipe, const void* data, std::size_t size) {
    DWORD put = 0;
    return WriteFile(pipe, data, static_cast<DWORD>(size), &put, nullptr) != FALSE;
}

bool WriteReply(HANDLE pipe, const std::u16string& text) {
    auto frame = wrap::WritePipeMessage(text, {});
    return WriteBytes(pipe, frame->data(), frame->size());
}

bool NextToolRequest(HANDLE pipe, ToolRequest& request) {
    std::vector<std::uint8_t> frame;
    while (ReadRequest(pipe, frame)) {
        std::u16string text;
        try {
            text = wrap::ReadPipeMessage(frame.data(), frame.size(), {});
        } catch (const std::exception& e) {
            WriteReply(pipe, u"err:" + util::Utf8ToWide(e.what()));
            continue;
        }
        // In "cmd:Ping xml:x" the blank is at 8: the name is the 4 characters from index 4, the
        // input starts at 13.
        const auto blank = text.find(u" xml:");
        request.name = text.substr(4, blank == std::u16string::npos ? std::u16string::npos : blank - 4);
        request.input = blank == std::u16string::npos ? std::u16string() : text.substr(blank + 5);
        return true;
    }
    return false;
}

}  // namespace tools
