// KorvoHvWmiProxy: the WMI proxy program that the service starts per caller.
#include "Basekit/crash/crash_context.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/program/proxy_program.h"

int main(int argc, char** argv) {
    try {
        return wmiproxy::ProxyMain(argc, argv);
    } catch (...) {
        // Not an error of the program's own kinds: recorded like a crash.
        crash::CCrashContext& context = crash::GetCrashContext();
        context.GenerateDump(nullptr);
        context.RunHandlers();
        wmiproxy::hwp_section().error("Unknown error");
        return -2;
    }
}
