// The system's English message texts, as FormatMessageW returns them with
// FORMAT_MESSAGE_FROM_SYSTEM. Add the codes the system meets; keep the table
// sorted by code (HRESULTs as unsigned values).
#include <algorithm>
#include <iterator>

#include "Pal/base/formatmessage.h"

namespace {

// Pairs one code with its text. A plain number and a pointer to a literal can be used in constant
// expressions, so the table needs no set-up at run time and its order can be checked while
// compiling. The literals last as long as the program, so a pointer to an entry stays valid after
// the lookup.
struct SystemMessage {
    // Unsigned, which fixes where HRESULTs with the top bit set belong: 0x8000000A comes after
    // 2404. Compared as a signed number it would be negative and sort before 0, and the search
    // would no longer agree with the table.
    DWORD code;
    // Handed on exactly as written, including the closing \r\n and inserts such as %1 in 193 or %1
    // and %2 in 317; the lookup neither trims nor fills them in. The text must not hold an
    // embedded null, because the copy in FindSystemMessage stops at the first one.
    const char16_t* text;
};

// The codes have gaps, so a row's position says nothing about its code and rows are found by
// search. A Win32 error needs only the row of its plain code: the row for 5 also serves
// 0x80070005. Where a text spans several literals the compiler joins them with nothing in between,
// so the space at the end of a piece, as after "account name" in 1057, must stay, and \r\n belongs
// in the last piece only.
constexpr SystemMessage kMessages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {15, u"The system cannot find the drive specified.\r\n"},
    {18, u"There are no more files.\r\n"},
    {19, u"The media is write protected.\r\n"},
    {21, u"The device is not ready.\r\n"},
    {24, u"The program issued a command but the command length is incorrect.\r\n"},
    {29, u"The system cannot write to the specified device.\r\n"},
    {30, u"The system cannot read from the specified device.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {33, u"The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, u"Reached the end of the file.\r\n"},
    {39, u"The disk is full.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {53, u"The network path was not found.\r\n"},
    {54, u"The network is busy.\r\n"},
    {55, u"The specified network resource or device is no longer available.\r\n"},
    {59, u"An unexpected network error occurred.\r\n"},
    {67, u"The network name cannot be found.\r\n"},
    {80, u"The file exists.\r\n"},
    {82, u"The directory or file cannot be created.\r\n"},
    {86, u"The specified network password is not correct.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {110, u"The system cannot open the device or file specified.\r\n"},
    {111, u"The file name is too long.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {120, u"This function is not supported on this system.\r\n"},
    {121, u"The semaphore timeout period has expired.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {124, u"The system call level is not correct.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {128, u"There are no child processes to wait for.\r\n"},
    {131, u"An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {145, u"The directory is not empty.\r\n"},
    {160, u"One or more arguments are not correct.\r\n"},
    {161, u"The specified path is invalid.\r\n"},
    {170, u"The requested resource is in use.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {193, u"%1 is not a valid Win32 application.\r\n"},
    {203, u"The system could not find the environment option that was entered.\r\n"},
    {206, u"The filename or extension is too long.\r\n"},
    {230, u"The pipe state is invalid.\r\n"},
    {231, u"All pipe instances are busy.\r\n"},
    {232, u"The pipe is being closed.\r\n"},
    {233, u"No process is on the other end of the pipe.\r\n"},
    {234, u"More data is available.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {259, u"No more data is available.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {288, u"Attempt to release mutex not owned by caller.\r\n"},
    {298, u"Too many posts were made to a semaphore.\r\n"},
    {299, u"Only part of a ReadProcessMemory or WriteProcessMemory request was completed.\r\n"},
    {317, u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {487, u"Attempt to access invalid address.\r\n"},
    {534, u"Arithmetic result exceeded 32 bits.\r\n"},
    {535, u"There is a process on other end of the pipe.\r\n"},
    {536, u"Waiting for a process to open the other end of the pipe.\r\n"},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {996, u"Overlapped I/O event is not in a signaled state.\r\n"},
    {997, u"Overlapped I/O operation is in progress.\r\n"},
    {998, u"Invalid access to memory location.\r\n"},
    {1004, u"Invalid flags.\r\n"},
    {1008, u"An attempt was made to reference a token that does not exist.\r\n"},
    {1009, u"The configuration registry database is corrupt.\r\n"},
    {1010, u"The configuration registry key is invalid.\r\n"},
    {1011, u"The configuration registry key could not be opened.\r\n"},
    {1012, u"The configuration registry key could not be read.\r\n"},
    {1013, u"The configuration registry key could not be written.\r\n"},
    {1018, u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1051, u"A stop control has been sent to a service that other running services are dependent on.\r\n"},
    {1052, u"The requested control is not valid for this service.\r\n"},
    {1053, u"The service did not respond to the start or control request in a timely fashion.\r\n"},
    {1054, u"A thread could not be created for the service.\r\n"},
    {1055, u"The service database is locked.\r\n"},
    {1056, u"An instance of the service is already running.\r\n"},
    {1057, u"The account name is invalid or does not exist, or the password is invalid for the account name "
           u"specified.\r\n"},
    {1058, u"The service cannot be started, either because it is disabled or because it has no enabled devices "
           u"associated with it.\r\n"},
    {1059, u"Circular service dependency was specified.\r\n"},
    {1060, u"The specified service does not exist as an installed service.\r\n"},
    {1061, u"The service cannot accept control messages at this time.\r\n"},
    {1062, u"The service has not been started.\r\n"},
    {1063, u"The service process could not connect to the service controller.\r\n"},
    {1064, u"An exception occurred in the service when handling the control request.\r\n"},
    {1065, u"The database specified does not exist.\r\n"},
    {1066, u"The service has returned a service-specific error code.\r\n"},
    {1067, u"The process terminated unexpectedly.\r\n"},
    {1068, u"The dependency service or group failed to start.\r\n"},
    {1072, u"The specified service has been marked for deletion.\r\n"},
    {1073, u"The specified service already exists.\r\n"},
    {1075, u"The dependency service does not exist or has been marked for deletion.\r\n"},
    {1077, u"No attempts to start the service have been made since the last boot.\r\n"},
    {1078, u"The name is already in use as either a service name or a service display name.\r\n"},
    {1113, u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1115, u"A system shutdown is in progress.\r\n"},
    {1150, u"The specified program requires a newer version of Windows.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1219, u"Multiple connections to a server or shared resource by the same user, using more than one user name, "
           u"are not allowed. Disconnect all previous connections to the server or shared resource and try "
           u"again.\r\n"},
    {1223, u"The operation was canceled by the user.\r\n"},
    {1225, u"The remote computer refused the network connection.\r\n"},
    {1300, u"Not all privileges or groups referenced are assigned to the caller.\r\n"},
    {1307, u"This security ID may not be assigned as the owner of this object.\r\n"},
    {1312, u"A specified logon session does not exist. It may already have been terminated.\r\n"},
    {1313, u"A specified privilege does not exist.\r\n"},
    {1314, u"A required privilege is not held by the client.\r\n"},
    {1326, u"The user name or password is incorrect.\r\n"},
    {1332, u"No mapping between account names and security IDs was done.\r\n"},
    {1337, u"The security ID structure is invalid.\r\n"},
    {1346, u"Either a required impersonation level was not provided, or the provided impersonation level is "
           u"invalid.\r\n"},
    {1347, u"Cannot open an anonymous level security token.\r\n"},
    {1355, u"The specified domain either does not exist or could not be contacted.\r\n"},
    {1376, u"The specified local group does not exist.\r\n"},
    {1378, u"The specified account name is already a member of the group.\r\n"},
    {1387, u"A new member could not be added to or removed from the local group because the member does not "
           u"exist.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
    {1804, u"The specified datatype is invalid.\r\n"},
    {1812, u"The specified image file did not contain a resource section.\r\n"},
    {1813, u"The specified resource type cannot be found in the image file.\r\n"},
    {1814, u"The specified resource name cannot be found in the image file.\r\n"},
    {2250, u"This network connection does not exist.\r\n"},
    {2401, u"This network connection has files open or requests pending.\r\n"},
    {2404, u"The device is in use by an active process and cannot be disconnected.\r\n"},
    // HRESULTs of their own (facility Win32 HRESULTs map to their code below).
    {0x8000000Au, u"The data necessary to complete this operation is not yet available.\r\n"},
    {0x80004001u, u"Not implemented\r\n"},
    {0x80004002u, u"No such interface supported\r\n"},
    {0x80004003u, u"Invalid pointer\r\n"},
    {0x80004004u, u"Operation aborted\r\n"},
    {0x80004005u, u"Unspecified error\r\n"},
    {0x8000FFFFu, u"Catastrophic failure\r\n"},
    {0x80010105u, u"The server threw an exception.\r\n"},
    {0x80010106u, u"Cannot change thread mode after it is set.\r\n"},
    {0x80010108u, u"The object invoked has disconnected from its clients.\r\n"},
    {0x80010119u, u"Security must be initialized before any interfaces are marshalled or unmarshalled. It cannot "
                  u"be changed once initialized.\r\n"},
    {0x80020005u, u"Type mismatch.\r\n"},
    {0x80020008u, u"Bad variable type.\r\n"},
    {0x8002000Au, u"Out of present range.\r\n"},
    {0x8002000Bu, u"Invalid index.\r\n"},
    {0x80028CA0u, u"Type mismatch.\r\n"},
    {0x80040154u, u"Class not registered\r\n"},
    {0x800401F0u, u"CoInitialize has not been called.\r\n"},
};

}  // namespace

// Looks the id up as given and, if that finds nothing and the id is a Win32 error in HRESULT form,
// looks up its low 16 bits. Returns true with the text copied out, or false with text left as it
// was, so a caller must test the result before using the text. Id 2 matches directly; 0x80070002
// has no row and falls back to 2; 7 and 0x80070007 both give false, as there is no row for 7.
bool pal::FindSystemMessage(DWORD messageId, std::u16string& text) {
    // The binary search below gives right answers only on a sorted table, so a row in the wrong
    // place stops the build instead of making some codes impossible to find. Two rows with the
    // same code pass this check, since neither is less than the other; the search would then
    // return the first and the second would never be seen.
    static_assert(std::is_sorted(std::begin(kMessages), std::end(kMessages),
                                 [](const SystemMessage& a, const SystemMessage& b) { return a.code < b.code; }));
    // Returns a pointer into the table, or null when the code has no row. It is a lambda because
    // the same search may run twice, with different codes. It captures nothing, as the table has
    // static storage.
    auto find = [](DWORD code) -> const SystemMessage* {
        // Finds the first row whose code is not below the one sought, which is the matching row
        // only if there is one. For 6 it stops at the row of 6; for 7 it stops at the row of 8.
        auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                                   [](const SystemMessage& m, DWORD c) { return m.code < c; });
        // The end test has to come first: a code above the last row, such as 0xFFFFFFFF, gives the
        // end position, which must not be dereferenced. The equality test then turns a near miss,
        // such as 8 found for 7, into null.
        return (it != std::end(kMessages) && it->code == code) ? it : nullptr;
    };
    // The exact id goes first, so a row added for a full 0x8007xxxx value would win over the row
    // of its low word. The fallback compares the whole upper half: 0x80070057 becomes 0x57, which
    // is 87, while 0x80004005 has another upper half and can be found only through its own row.
    const SystemMessage* m = find(messageId);
    // A Win32 error carried as an HRESULT has the text of its code.
    if (!m && (messageId & 0xFFFF0000u) == 0x80070000u) m = find(messageId & 0xFFFFu);
    // Reached with null when the exact search failed and the fallback either did not apply or
    // found no row. Leaving here keeps the caller's text unchanged.
    if (!m) return false;
    // Copies the characters into the caller's string and replaces what it held, so the caller may
    // change the result without touching the table.
    text = m->text;
    return true;
}
