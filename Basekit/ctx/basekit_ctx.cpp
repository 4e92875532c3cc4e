/*
 * Builds the single process-wide context and serves its shared state. Instance creates it under a
 * lock of its own, and the constructor fills in the registries, the default device pool and the
 * unrestricted file check. Pools and connection ids share one lock, while file checks take
 * another, so a slow check does not hold up pool lookups.
 */
#include "Basekit/ctx/basekit_ctx.h"

#include <cstring>

#include <boost/make_shared.hpp>

#include "Basekit/config/options.h"
#include "Basekit/crypto/keystore/runtime_key_store.h"
#include "Basekit/ctx/files_access.h"
#include "Basekit/io/devices/cout_multiplexor.h"
#include "Basekit/io/devices/io_dev_pool.h"
#include "Basekit/io/message/deserialization_context.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"

namespace {

// A function-local static is constructed on first use, so static initialisers in other source
// files can call this whatever order they run in.
boost::recursive_mutex& InstanceLock() {
    static boost::recursive_mutex lock;
    return lock;
}

// Made before main, so that the instance lock exists before any code can ask for the context.
const bool g_instanceLockReady = (InstanceLock(), true);

}  // namespace

boost::shared_ptr<CBasekitCtx> CBasekitCtx::Instance() {
    boost::recursive_mutex::scoped_lock guard(InstanceLock());
    static boost::shared_ptr<CBasekitCtx> instance(new CBasekitCtx);  // released at process exit
    return instance;
}

// The share registry receives a reference to securityContexts_, which is declared after it and not
// yet constructed here. This works because its constructor only stores the reference.
CBasekitCtx::CBasekitCtx()
    : shareImpersonation_(config::GetOptions().ShareLookupLogPeriodSec, config::GetOptions().ShareContextNetUse,
                          securityContexts_) {
    coutMultiplexor_ = boost::make_shared<io::CCoutMultiplexor>();
    keyStore_ = boost::make_shared<crypto::CRuntimeKeyStore>();
    deserializationCtx_ = boost::make_shared<io::message::CMessageDeserializationContext>();
    permissions_ = boost::make_shared<security::CUnrestrictedFilesAccessPermissions>();
    defaultPool_ = boost::make_shared<io::io_dev_pool_t>(boost::shared_ptr<void>(), 0,
                                                         config::GetOptions().ConnectionPoolCapacity);
    // The map holds weak pointers, so defaultPool_ is what keeps pool 0 alive as long as the
    // context.
    pools_[0] = defaultPool_;
}

CBasekitCtx::~CBasekitCtx() {
    try {
        // An exception that left the destructor would end the process, so a failure is only
        // logged.
        coutMultiplexor_->Clear();
    } catch (const std::exception& e) {
        logging::log_exception_what(e);
    }
}

void CBasekitCtx::CheckFilesAccess(const util::dual_string_t& path) {
    // The lock is held during the check, so a permissions object that called back into this method
    // would deadlock.
    boost::mutex::scoped_lock guard(accessLock_);
    permissions_->CheckFilesAccess(path);
}

boost::shared_ptr<io::io_dev_pool_t> CBasekitCtx::GetConnectionsPool(std::int32_t id) {
    boost::recursive_mutex::scoped_lock guard(poolLock_);
    auto it = pools_.find(id);
    // Ids are reported as unsigned numbers: -1 appears as 4294967295.
    if (it == pools_.end())
        throw exc::runtime_exc_t("Unable to find connections pool by id: %1.", static_cast<std::uint32_t>(id));
    // Taking a strong reference first means the pool cannot vanish between the test and the
    // return.
    auto pool = it->second.lock();
    if (!pool)
        throw exc::runtime_exc_t("Connections pool [%1] has already been destroyed.", static_cast<std::uint32_t>(id));
    return pool;
}

// GUID has no ordering of its own; the 16 raw bytes give the set a key it can compare.
CBasekitCtx::id_bytes_t CBasekitCtx::Bytes(const GUID& id) {
    id_bytes_t bytes;
    std::memcpy(bytes.data(), &id, bytes.size());
    return bytes;
}

void CBasekitCtx::AddConnectionId(const GUID& id) {
    boost::recursive_mutex::scoped_lock guard(poolLock_);
    connectionIds_.insert(Bytes(id));
}

void CBasekitCtx::RemoveConnectionId(const GUID& id) {
    boost::recursive_mutex::scoped_lock guard(poolLock_);
    connectionIds_.erase(Bytes(id));
}

namespace security {

void CUnrestrictedFilesAccessPermissions::CheckFilesAccess(const util::dual_string_t&) {}

}  // namespace security
