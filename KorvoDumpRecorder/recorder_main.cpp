// KorvoDumpRecorder: writes a minidump of a crashing process from outside it;
// the exit code tells the outcome (see recorder.h).
#include <windows.h>

#include "KorvoDumpRecorder/recorder.h"

int main() {
    const DWORD code = recorder::Run(GetCommandLineW());
    TerminateProcess(GetCurrentProcess(), code);
    return static_cast<int>(code);
}
