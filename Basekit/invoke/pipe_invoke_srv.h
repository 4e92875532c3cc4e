#pragma once
// The serving end of the pipe protocol of a child tool: creates the named pipe,
// waits for its one client and answers its requests one at a time until the
// client goes away.
//
//   wrap::RunPipeInvokeServer(u"korvo_KorvoHvWmiProxy_{...}", dispatcher);
//
// Request "cmd:<name> xml:<input document>" (both prefixes without regard to
// case; the name ends at the first blank). Reply "xml:<output document>", or
// "err:<message>" when the request fails; a failed request does not end the
// loop. Lines go to the section "prx".
#include <cstdint>
#include <memory>
#include <string>

#include "Basekit/invoke/invoke_dispatcher.h"
#include "Basekit/synch/win_handle.h"
#include "Basekit/win/pipes/pipe_handler.h"

namespace wrap {

// How long a server waits for its client (120 s).
std::int32_t& PipeInvokeClientWaitMs();

// The name and the input document of a request; false when the text is not of
// the request's form (`name` may then already hold the name).
[[nodiscard]] bool ParseInvokeRequest(const std::u16string& text, std::u16string& name, std::u16string& input);

class CPipeInvokeSrv {
public:
    // Creates "\\.\pipe\<pipeName>". Failures carry "Failed to create instance
    // of invoke server. Pipe name: '%1'.".
    CPipeInvokeSrv(const std::u16string& pipeName, std::shared_ptr<IInvokeDispatcher> dispatcher);
    // Logs "Closing pipe invoke server." and closes the pipe.
    ~CPipeInvokeSrv();
    CPipeInvokeSrv(const CPipeInvokeSrv&) = delete;
    CPipeInvokeSrv& operator=(const CPipeInvokeSrv&) = delete;

    // Returns once the client is connected; "Timed out until client to
    // connect." when none comes within PipeInvokeClientWaitMs.
    void WaitForConnection();
    // One request and its reply; false once the client has gone.
    bool ProcessCommand();
    // The next request's text and data block; false once the client has gone.
    bool ReadRequest(std::u16string& text, const byte_array_ptr& data);
    // The reply text of a request; never throws a std::exception. A reply the
    // dispatcher had printed comes in `printed` (UTF-8, after "xml:"), and
    // the text returned is then empty.
    std::u16string HandleRequest(const std::u16string& text, const byte_array_ptr& requestData,
                                 const byte_array_ptr& replyData, std::string& printed);
    // The same with a printed reply in the text returned.
    std::u16string HandleRequest(const std::u16string& text, const byte_array_ptr& requestData,
                                 const byte_array_ptr& replyData);

private:
    std::shared_ptr<win::pipes::CPipeHandler> pipe_;
    // Handed to the wait for the client; nothing sets it.
    std::shared_ptr<win::win_manual_reset_event_t> stop_;
    std::shared_ptr<IInvokeDispatcher> dispatcher_;
};

// Serves the pipe until the client goes away; errors of the pipe leave as exceptions.
void RunPipeInvokeServer(const std::u16string& pipeName, const std::shared_ptr<IInvokeDispatcher>& dispatcher);

}  // namespace wrap
