#pragma once
// Writing events: an event source reports events into the host's
// "Application" channel, which the event log query functions read.
#include "Pal/base/wintypes.h"

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004

// Only the local computer (no server name); the source names the events' provider.
HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName);
BOOL DeregisterEventSource(HANDLE eventLog);
// Adds one event with the strings as its values; the security identifier and
// the binary data are not kept.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData);
