/*
 * Reads a tool's command line with Boost.Program_options and fills a CToolCmdLineOptions that
 * tells whether the tool talks over a named pipe or over standard input and output.
 */
#include <boost/make_shared.hpp>
#include <boost/program_options.hpp>

#include "Basekit/invoke/out_of_proc_tool.h"
#include "Basekit/runtime/exceptions.h"

namespace wrap {

boost::shared_ptr<CToolCmdLineOptions> CToolCmdLineOptions::Parse(int argc, const char* const* argv) {
    namespace po = boost::program_options;
    auto options = boost::make_shared<CToolCmdLineOptions>();
    po::options_description table("Mandatory options", 80, 40);
    table.add_options()("pipemode,p", "help message")("stdiomode,s", "use std in/out instead of pipe")(
        "pipename,n", po::value<std::string>(), "set pipename")("logname,o", po::value<std::string>(), "set logname")(
        "log,l", po::value<std::string>(), "set log")("cachedmode,c", po::bool_switch()->default_value(false),
                                                      "set cached mode");
    po::variables_map values;
    po::store(po::parse_command_line(argc, argv, table), values);
    po::notify(values);

    // With both switches given, pipe mode wins; with neither, parsing ends in an exception.
    const bool pipeMode = values.count("pipemode") != 0;
    if (!pipeMode && values.count("stdiomode") == 0)
        throw exc::runtime_exc_t("Tool was not started in pipe or stdio mode.");
    if (pipeMode) {
        options->stdioMode = false;
        options->pipeName = values["pipename"].as<std::string>();
    } else {
        options->stdioMode = true;
    }
    // as<std::string>() throws boost::bad_any_cast on an option that was not given, so logname is
    // needed in both modes and pipename in pipe mode.
    options->logName = values["logname"].as<std::string>();
    options->cachedMode = values["cachedmode"].as<bool>();
    return options;
}

}  // namespace wrap
