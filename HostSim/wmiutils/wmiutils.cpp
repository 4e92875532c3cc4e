// The WMI utility module of the simulated host ("wmiutils.dll"): the English
// texts of the WMI error codes that the host's WMI service returns.
#include "Pal/loader/loader.h"

namespace {

constexpr KorvoModuleMessage kMessages[] = {
    {0x80041001, u"Generic failure\r\n"},
    {0x80041002, u"Not found\r\n"},
    {0x80041003, u"Access denied\r\n"},
    {0x80041004, u"Provider failure\r\n"},
    {0x80041005, u"Type mismatch\r\n"},
    {0x80041006, u"Out of memory\r\n"},
    {0x80041007, u"Invalid context\r\n"},
    {0x80041008, u"Invalid parameter\r\n"},
    {0x80041009, u"Not available\r\n"},
    {0x8004100A, u"Critical error\r\n"},
    {0x8004100C, u"Not supported\r\n"},
    {0x8004100D, u"Invalid superclass\r\n"},
    {0x8004100E, u"Invalid namespace\r\n"},
    {0x8004100F, u"Invalid object\r\n"},
    {0x80041010, u"Invalid class\r\n"},
    {0x80041015, u"Transport failure\r\n"},
    {0x80041016, u"Invalid operation\r\n"},
    {0x80041017, u"Invalid query\r\n"},
    {0x80041018, u"Invalid query type\r\n"},
    {0x80041019, u"Already exists\r\n"},
    {0x8004101D, u"Unexpected error\r\n"},
    {0x8004101E, u"Illegal operation\r\n"},
    {0x80041020, u"Incomplete class\r\n"},
    {0x80041021, u"Invalid syntax\r\n"},
    {0x80041023, u"Read-only\r\n"},
    {0x80041028, u"Illegal null value\r\n"},
    {0x8004102D, u"Invalid CIM type\r\n"},
    {0x8004102E, u"Invalid method\r\n"},
    {0x8004102F, u"Invalid method Parameter(s)\r\n"},
    {0x80041030, u"System property\r\n"},
    {0x80041031, u"Invalid property\r\n"},
    {0x80041032, u"Call cancelled\r\n"},
    {0x80041033, u"Shutting down\r\n"},
    {0x8004103A, u"Invalid object path\r\n"},
    {0x80041055, u"Method not implemented\r\n"},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const KorvoModuleMessage* KorvoModuleMessages(DWORD* count) {
    *count = static_cast<DWORD>(sizeof kMessages / sizeof kMessages[0]);
    return kMessages;
}
