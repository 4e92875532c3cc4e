#pragma once
// Test seams of Winsock (Pal/winsock/winsock2.h).
#include <string>

#include "Pal/base/wintypes.h"

namespace pal::winsock {

enum class WinsockCall {
    // socket() of the given family: "2" or "23".
    Socket,
    // WSAIoctl with the given control code, in decimal; any code without one.
    Ioctl,
};

// The next `times` calls fail with the Winsock `error` (-1: every call; 0
// removes the entry); with a subject only calls of that subject fail.
void InjectWinsockFault(WinsockCall call, int error, int times, std::u16string subject = {});
void ClearWinsockFaults();

}  // namespace pal::winsock
