// The WMI proxy's command line from outside: any bytes split at zero bytes
// into an argument vector and read as the proxy's options. Only the parser's
// own errors, the value store's cast error and the system's exceptions may
// come out.
#include <boost/any.hpp>
#include <boost/program_options/errors.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Basekit/invoke/out_of_proc_tool.h"
#include "Basekit/runtime/exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"KorvoHvWmiProxy.exe"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
        const auto options = wrap::CToolCmdLineOptions::Parse(static_cast<int>(argv.size()), argv.data());
        if (!options || (options->stdioMode && !options->pipeName.empty())) std::abort();
    } catch (const boost::program_options::error&) {
    } catch (const boost::bad_any_cast&) {
    } catch (const exc::exc_base_t&) {
    }
    return 0;
}
