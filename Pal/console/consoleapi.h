#pragma once
// Console control events. A console program's control handlers get them on a
// thread of their own, the signal thread: SIGINT and SIGTERM arrive as
// CTRL_C_EVENT, SIGQUIT as CTRL_BREAK_EVENT and SIGHUP (the terminal going
// away) as CTRL_CLOSE_EVENT.
//
// The handlers run from the last one registered to the first until one
// returns TRUE. When none does, the default handler ends the process by the
// signal. After the close event's handlers the process ends by the signal in
// any case, as the console it belonged to has gone. Until the first handler
// is registered the signals keep their default actions.
#include "Pal/base/wintypes.h"

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL(WINAPI*)(DWORD ctrlType);

// Adds (add TRUE) or removes a handler; a handler added twice is called once
// per registration. Removing one that is not registered fails with
// ERROR_INVALID_PARAMETER. A null handler with add TRUE makes the process
// ignore CTRL_C_EVENT, with add FALSE takes it back.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
