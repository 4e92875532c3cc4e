#pragma once
// The event log query functions: queries over the host's channels
// (Pal/eventlog/store.h), events rendered as XML, publisher metadata and
// event messages.
//
// Handles of these functions are closed with EvtClose. Only local queries of
// channels are offered (no sessions, no log files, no subscriptions); values
// and bookmarks are not rendered.
#include "Pal/base/wintypes.h"

using EVT_HANDLE = HANDLE;
using PEVT_HANDLE = EVT_HANDLE*;

enum EVT_QUERY_FLAGS : DWORD {
    EvtQueryChannelPath = 0x1,
    EvtQueryFilePath = 0x2,
    EvtQueryForwardDirection = 0x100,
    EvtQueryReverseDirection = 0x200,
    EvtQueryTolerateQueryErrors = 0x1000,
};

enum EVT_RENDER_FLAGS : DWORD {
    EvtRenderEventValues = 0,
    EvtRenderEventXml = 1,
    EvtRenderBookmark = 2,
};

enum EVT_FORMAT_MESSAGE_FLAGS : DWORD {
    EvtFormatMessageEvent = 1,
    EvtFormatMessageLevel = 2,
    EvtFormatMessageTask = 3,
    EvtFormatMessageOpcode = 4,
    EvtFormatMessageKeyword = 5,
    EvtFormatMessageChannel = 6,
    EvtFormatMessageProvider = 7,
    EvtFormatMessageId = 8,
    EvtFormatMessageXml = 9,
};

// A typed value passed to EvtFormatMessage (only its layout is offered here).
struct EVT_VARIANT {
    union {
        BOOL BooleanVal;
        std::int32_t Int32Val;
        std::uint32_t UInt32Val;
        std::int64_t Int64Val;
        std::uint64_t UInt64Val;
        double DoubleVal;
        LPCWSTR StringVal;
        PVOID BinaryVal;
    };
    DWORD Count;
    DWORD Type;
};
using PEVT_VARIANT = EVT_VARIANT*;

// `query` is a structured query (<QueryList> ...) when `path` is null, else a
// filter of the channel `path` (null for every event). Exactly one of
// EvtQueryChannelPath and EvtQueryFilePath; log files are not supported
// (ERROR_NOT_SUPPORTED). A channel that does not exist fails with
// ERROR_EVT_CHANNEL_NOT_FOUND unless EvtQueryTolerateQueryErrors is given; a
// query that cannot be read fails with ERROR_EVT_INVALID_QUERY.
EVT_HANDLE EvtQuery(EVT_HANDLE session, LPCWSTR path, LPCWSTR query, DWORD flags);
// Up to `eventsSize` next events of a result set; FALSE with
// ERROR_NO_MORE_ITEMS when none is left. The time-out is not needed: results are ready.
BOOL EvtNext(EVT_HANDLE resultSet, DWORD eventsSize, PEVT_HANDLE events, DWORD timeout, DWORD flags, PDWORD returned);
// EvtRenderEventXml of an event: UTF-16 text with its terminating zero;
// *bufferUsed is its size in bytes (ERROR_INSUFFICIENT_BUFFER when it does not fit).
BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD bufferSize, PVOID buffer, PDWORD bufferUsed,
               PDWORD propertyCount);
// ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND for a publisher the host does not have.
EVT_HANDLE EvtOpenPublisherMetadata(EVT_HANDLE session, LPCWSTR publisherId, LPCWSTR logFilePath, LCID locale,
                                    DWORD flags);
// EvtFormatMessageEvent only: the message of the event's id in the publisher
// (the event's own publisher when `publisherMetadata` is null), with the
// event's values put in; ERROR_EVT_MESSAGE_NOT_FOUND when it has none.
// *bufferUsed counts characters with the terminating zero.
BOOL EvtFormatMessage(EVT_HANDLE publisherMetadata, EVT_HANDLE event, DWORD messageId, DWORD valueCount,
                      PEVT_VARIANT values, DWORD flags, DWORD bufferSize, LPWSTR buffer, PDWORD bufferUsed);
BOOL EvtClose(EVT_HANDLE object);
