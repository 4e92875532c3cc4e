#include "Basekit/proxycontract/forwarded_commands.h"

#include <iterator>

namespace wmiproxy {

namespace {

constexpr char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

constexpr bool SameWithoutCase(const char16_t* a, const char16_t* b) {
    for (; *a && *b; ++a, ++b)
        if (Fold(*a) != Fold(*b)) return false;
    return *a == *b;
}

// The index of the first row whose name (of the member) another row has too,
// letter case aside; -1 when there is none.
constexpr int FirstRepeated(const char16_t* SForwardedCommand::*member) {
    const std::size_t count = std::size(kForwardedCommands);
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t* name = kForwardedCommands[i].*member;
        if (!name) continue;
        for (std::size_t j = i + 1; j < count; ++j)
            if (kForwardedCommands[j].*member && SameWithoutCase(name, kForwardedCommands[j].*member))
                return static_cast<int>(i);
    }
    return -1;
}

// The index of the first row that breaks the form of its kind; -1 when none does.
constexpr int FirstMisformed() {
    const std::size_t count = std::size(kForwardedCommands);
    for (std::size_t i = 0; i < count; ++i) {
        const SForwardedCommand& row = kForwardedCommands[i];
        const bool sent = row.command != nullptr;
        const bool proxy = row.family != EProxyFamily::ServiceSide && row.family != EProxyFamily::None;
        if (!row.procedure && !row.command) return static_cast<int>(i);
        if ((row.family == EProxyFamily::ServiceSide) == sent) return static_cast<int>(i);
        if (proxy != (row.position >= 0) || (row.cached && !proxy)) return static_cast<int>(i);
    }
    return -1;
}

// The first position from 0 that no row or more than one row holds; -1 when
// the rows of the proxy's commands hold 0 to their count less one, each once.
constexpr int FirstPositionAmiss() {
    const std::size_t count = std::size(kForwardedCommands);
    int commands = 0;
    for (const SForwardedCommand& row : kForwardedCommands) commands += row.position >= 0;
    for (int position = 0; position < commands; ++position) {
        int holders = 0;
        for (std::size_t i = 0; i < count; ++i) holders += kForwardedCommands[i].position == position;
        if (holders != 1) return position;
    }
    return -1;
}

static_assert(FirstRepeated(&SForwardedCommand::procedure) == -1, "a procedure is in the table twice");
static_assert(FirstRepeated(&SForwardedCommand::command) == -1, "a command is in the table twice");
static_assert(FirstMisformed() == -1, "a row breaks the form of its kind");
static_assert(FirstPositionAmiss() == -1, "the positions of the proxy's commands have a gap or a repeat");

}  // namespace

const char* FamilyClassName(EProxyFamily family) {
    switch (family) {
        case EProxyFamily::ServiceSide:
        case EProxyFamily::None: return "";
        case EProxyFamily::VmMethods: return "CHvWmiVmMethods";
        case EProxyFamily::MfsStorageWmiMethods: return "CMfsStorageWmiMethods";
        case EProxyFamily::DiskMethods: return "CHvWmiDiskMethods";
        case EProxyFamily::NetworkMethods: return "CHvWmiNetworkMethods";
        case EProxyFamily::PlannedVmMethods: return "CHvWmiPlannedVmMethods";
        case EProxyFamily::SnapshotMethods: return "CHvWmiSnapshotMethods";
        case EProxyFamily::HvWmiMethods: return "CHvWmiMethods";
        case EProxyFamily::Methods2015: return "CHvWmiMethods2015";
        case EProxyFamily::HostWmiMethods: return "CHostWmiMethods";
        case EProxyFamily::ClusterMethods: return "CHvWmiClusterMethods";
        case EProxyFamily::V1Methods: return "CHvWmiV1Methods";
    }
    return "";
}

std::span<const SForwardedCommand> ForwardedCommands() { return kForwardedCommands; }

const SForwardedCommand* FindProcedure(std::u16string_view procedure) {
    for (const SForwardedCommand& row : kForwardedCommands)
        if (row.procedure && procedure == row.procedure) return &row;
    return nullptr;
}

const SForwardedCommand* FindCommand(std::u16string_view command) {
    for (const SForwardedCommand& row : kForwardedCommands)
        if (row.command && command == row.command) return &row;
    return nullptr;
}

}  // namespace wmiproxy
