#pragma once
// The process-wide context of the common library, created on first use: the
// access check of file operations, the share impersonation and
// security-context registries, the device pools by id and the set of
// incoming connection ids of the command server, the console multiplexor, the
// runtime key store and the message deserialisation context.
//
//   CBasekitCtx::Instance()->CheckFilesAccess(path);
//   auto pool = CBasekitCtx::Instance()->GetConnectionsPool(0);
#include <array>
#include <cstdint>
#include <map>
#include <set>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <windows.h>

#include "Basekit/ctx/share_impersonation.h"
#include "Basekit/runtime/dual_string.h"

namespace io {
class io_dev_pool_t;
class CCoutMultiplexor;
namespace message {
class CMessageDeserializationContext;
}
}  // namespace io
namespace crypto {
class CRuntimeKeyStore;
}
namespace security {
class IFilesAccessPermissions;
}

class CBasekitCtx {
public:
    // The process's context; every caller gets its own copy of the pointer.
    static boost::shared_ptr<CBasekitCtx> Instance();

    CBasekitCtx();
    // Clears the console multiplexor (a failure is logged), then releases the members in reverse order.
    ~CBasekitCtx();
    CBasekitCtx(const CBasekitCtx&) = delete;
    CBasekitCtx& operator=(const CBasekitCtx&) = delete;

    // Asks the permissions object about the path under the access-check lock
    // (not recursive); passes on whatever it throws.
    void CheckFilesAccess(const util::dual_string_t& path);

    // The pool registered under `id`; throws exc::runtime_exc_t when there is
    // none or it has already been destroyed.
    boost::shared_ptr<io::io_dev_pool_t> GetConnectionsPool(std::int32_t id);

    // The ids of incoming connections; adding twice or removing an absent id changes nothing.
    void AddConnectionId(const GUID& id);
    void RemoveConnectionId(const GUID& id);

    // Credentials of network shares under which file operations on their paths run.
    win::CShareImpersonationRegistry& ShareImpersonation() noexcept { return shareImpersonation_; }
    // Security contexts that share contexts of that kind impersonate.
    win::CSecurityContextRegistry& SecurityContexts() noexcept { return securityContexts_; }

private:
    friend class CBasekitCtxTestPeer;  // tests look at the id set, which no operation reads
    using id_bytes_t = std::array<std::uint8_t, 16>;
    static id_bytes_t Bytes(const GUID& id);

    boost::mutex accessLock_;
    win::CShareImpersonationRegistry shareImpersonation_;
    win::CSecurityContextRegistry securityContexts_;
    boost::recursive_mutex poolLock_;
    std::map<std::int32_t, boost::weak_ptr<io::io_dev_pool_t>> pools_;
    boost::shared_ptr<io::io_dev_pool_t> defaultPool_;
    std::set<id_bytes_t> connectionIds_;  // ordered by unsigned bytes
    boost::shared_ptr<io::CCoutMultiplexor> coutMultiplexor_;
    boost::shared_ptr<crypto::CRuntimeKeyStore> keyStore_;
    boost::shared_ptr<io::message::CMessageDeserializationContext> deserializationCtx_;
    boost::shared_ptr<security::IFilesAccessPermissions> permissions_;
};
