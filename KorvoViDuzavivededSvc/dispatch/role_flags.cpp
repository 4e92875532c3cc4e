#include "KorvoViDuzavivededSvc/dispatch/role_flags.h"

SServiceRoleFlags& ServiceRoleFlags() {
    static SServiceRoleFlags flags;
    return flags;
}
