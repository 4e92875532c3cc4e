// The message table of the simulated host's "vsstrace.dll": the descriptions of
// the volume shadow copy service's status and error codes, each with its line break.
#include "Pal/loader/loader.h"

namespace {

const KorvoModuleMessage kMessages[] = {
    {0x80042301, u"A function call was made when the object was in an incorrect state for that function.\r\n"},
    {0x80042302, u"A volume shadow copy service component encountered an unexpected error.\r\n"},
    {0x80042303, u"The provider has already been registered.\r\n"},
    {0x80042304, u"The volume shadow copy provider is not registered in the system.\r\n"},
    {0x80042306, u"The shadow copy provider had an error.\r\n"},
    {0x80042307, u"The shadow copy provider is currently in use and cannot be unregistered.\r\n"},
    {0x80042308, u"The specified object was not found.\r\n"},
    {0x00042309, u"The asynchronous operation is pending.\r\n"},
    {0x0004230A, u"The asynchronous operation has completed.\r\n"},
    {0x0004230B, u"The asynchronous operation has been cancelled.\r\n"},
    {0x8004230C, u"Shadow copying the specified volume is not supported.\r\n"},
    {0x8004230D, u"The object already exists.\r\n"},
    {0x8004230E, u"The given shadow copy provider does not support shadow copying the specified volume.\r\n"},
    {0x8004230F,
     u"The shadow copy provider had an unexpected error while trying to process the specified operation.\r\n"},
    {0x80042310,
     u"The given XML document is not valid. It is either incorrectly-formed XML or it does not match the schema.\r\n"},
    {0x80042311,
     u"The given XML document is not valid. It is either incorrectly-formed XML or it does not match the schema.\r\n"},
    {0x80042312, u"The maximum number of volumes has been added to the shadow copy set.\r\n"},
    {0x80042313, u"The shadow copy provider timed out while flushing data to the volume being shadow copied.\r\n"},
    {0x80042314, u"The shadow copy provider timed out while holding writes to the volume being shadow copied.\r\n"},
    {0x80042315, u"The writer had an unexpected error while trying to process the specified operation.\r\n"},
    {0x80042316, u"Another shadow copy creation is already in progress.\r\n"},
    {0x80042317, u"The specified volume has already reached its maximum number of shadow copies.\r\n"},
    {0x80042318, u"An error was detected in the writer infrastructure.\r\n"},
    {0x80042319, u"A writer did not respond to a GatherWriterStatus call.\r\n"},
    {0x8004231A, u"The writer has already successfully called the Subscribe function.\r\n"},
    {0x8004231B, u"The shadow copy provider does not support the specified shadow copy context.\r\n"},
    {0x8004231D, u"The specified volume is in use by a shadow copy creation.\r\n"},
    {0x8004231E, u"The specified volume is nested too deeply to participate in the shadow copy.\r\n"},
    {0x8004231F, u"The shadow copy could not be created because the writers did not all reach a stable state.\r\n"},
    {0x800423F0,
     u"The shadow copy contains only a subset of the volumes needed by the writer to correctly back up the application "
     u"component.\r\n"},
    {0x800423F1, u"The writer ran out of memory or other system resources.\r\n"},
    {0x800423F2, u"The writer operation failed because of a time-out between the Freeze and Thaw events.\r\n"},
    {0x800423F3,
     u"The writer failed due to an error that would likely not occur if the entire operation were retried.\r\n"},
    {0x800423F4,
     u"The writer operation failed because of an error that might recur if another shadow copy is created.\r\n"},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const KorvoModuleMessage* KorvoModuleMessages(DWORD* count) {
    *count = static_cast<DWORD>(sizeof kMessages / sizeof kMessages[0]);
    return kMessages;
}
