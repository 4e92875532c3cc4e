#pragma once
// The life of the KorvoHvWmiProxy program: the log, the crash set-up, the
// options, the server (full or cached) and the transport it serves on, the
// named pipe that the service gives or standard input and output.
//
//   KorvoHvWmiProxy --pipemode --pipename <pipe> --logname <log> -log <log> [--cachedmode]
//   printf 'cmd:ProxyProcess_IsAlive xml:<InputArguments/>\n' | KorvoHvWmiProxy --stdiomode --logname x -log x.log
//
// Standard-input mode: one request a line ("cmd:<name> xml:<input>"), each
// answer written as one line followed by a line ">" (StdioReplyLine). A line
// that is no UTF-8 is answered "err:" by the redirector itself. The program
// ends when its pipe client goes away: the service closing the pipe, or the
// end of standard input. Exit codes: 0, -1 for a failure, -2 for anything else.
//
// Settings under the service's key (REG_DWORD, milliseconds):
//   "ProxyClientWaitMs"        how long the server waits for its client (120000)
//   "ProxyPipeOpenTimeoutMs"   how long the standard-input redirector tries to
//                              open the private pipe, every 10 ms (120000)
#include <cstdint>
#include <memory>
#include <string>

#include "Basekit/win/pipes/pipe_handler.h"

namespace wmiproxy {

// The client end of the private pipe of standard-input mode.
struct SRedirector {
    std::u16string pipePath;
    std::shared_ptr<win::pipes::CPipeHandler> pipe;
    std::uint64_t openTimeoutMs = 120000;
};

// Relays standard input to the pipe and the answers to standard output until
// the input ends or a pipe operation fails; then closes its end of the pipe.
// A line that is no UTF-8 is answered "err:" with the conversion's failure and
// not sent.
void StdioRedirector(SRedirector& record);

// A reply as one line of standard output. An "xml:" reply keeps its text, its
// line breaks written as the character references "&#10;" and "&#13;" (the
// same document to an XML reader; the printer writes none anyway). Any other
// reply ("err:" with its trace entries after line breaks) is escaped: a
// backslash becomes two backslashes, a line feed a backslash and "n", a
// carriage return a backslash and "r".
std::string StdioReplyLine(const std::string& reply);

int ProxyMain(int argc, const char* const* argv);

}  // namespace wmiproxy
