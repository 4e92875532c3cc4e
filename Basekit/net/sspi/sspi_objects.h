#pragma once
// The SSPI objects that carry data between the call wrappers, the
// authentication context and the negotiate stream: package descriptions,
// handles that release themselves, identities, security buffers and their
// descriptors, the credential of an authentication and query results.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <security.h>

#include "Basekit/crypto/cs/byte_array.h"
#include "Basekit/crypto/cs/secure_string.h"

namespace cs {

class SecurityPackageInfo {
public:
    static boost::shared_ptr<SecurityPackageInfo> Create(const SecPkgInfoW& info);

    std::uint32_t capabilities = 0;
    std::uint16_t version = 0;
    std::uint16_t rpcId = 0;
    std::uint32_t maxToken = 0;
    std::u16string name;
    std::u16string comment;
};
using SecurityPackageInfoPtr = boost::shared_ptr<SecurityPackageInfo>;
using SecurityPackageList = std::vector<SecurityPackageInfoPtr>;
using SecurityPackageListPtr = boost::shared_ptr<SecurityPackageList>;

// A context handle; DeleteSecurityContext when the last owner lets it go.
class SecurityContext {
public:
    static boost::shared_ptr<SecurityContext> Create();
    ~SecurityContext();
    bool IsEmpty() const { return handle.dwLower == 0 && handle.dwUpper == 0; }
    CtxtHandle handle{};
};
using SecurityContextPtr = boost::shared_ptr<SecurityContext>;

// A credential handle; FreeCredentialsHandle when the last owner lets it go.
class CredentialHandle {
public:
    static boost::shared_ptr<CredentialHandle> Create();
    ~CredentialHandle();
    CredHandle handle{};
};
using CredentialHandlePtr = boost::shared_ptr<CredentialHandle>;

class NetworkCredential;

// A packed identity of sspicli.dll.
class SspiAuthData {
public:
    ~SspiAuthData();
    // exc::win_sys_exc_t "Failed to encode auth identity." with the status.
    void Encode(const NetworkCredential& credential);
    PSEC_WINNT_AUTH_IDENTITY_OPAQUE identity = nullptr;
};
using SspiAuthDataPtr = boost::shared_ptr<SspiAuthData>;

// A plain Unicode identity.
class AuthIdentity {
public:
    static boost::shared_ptr<AuthIdentity> Create(const std::u16string& domain, const std::u16string& user,
                                                  const std::u16string& password);
    ~AuthIdentity();
    std::u16string domain, user, password;
    SEC_WINNT_AUTH_IDENTITY_W native{};
};
using AuthIdentityPtr = boost::shared_ptr<AuthIdentity>;

// One security buffer: its native record (size, type, data) and the bytes it owns.
class SecurityBuffer {
public:
    // `size` zero bytes of `type`; "Incorrect parameter <size: less than zero>".
    SecurityBuffer(std::int32_t size, std::int32_t type);
    // A token buffer with a copy of the bytes; "Incorrect parameter <array: {null}>".
    explicit SecurityBuffer(const ByteArrayPtr& bytes);

    ByteArrayPtr ToByteArray() const;
    // Takes over size, type and bytes of another buffer.
    void Reset(const boost::shared_ptr<SecurityBuffer>& value);
    SecBuffer Native() const { return {static_cast<ULONG>(size), static_cast<ULONG>(type), data}; }

    std::int32_t size = 0;
    std::int32_t type = 0;
    void* data = nullptr;
    std::vector<std::uint8_t> owned;
};
using SecurityBufferPtr = boost::shared_ptr<SecurityBuffer>;

// The native descriptor over the buffers' records.
class SecurityBufferDescriptor {
public:
    explicit SecurityBufferDescriptor(const SecurityBufferPtr& buffer);
    explicit SecurityBufferDescriptor(const std::vector<SecurityBufferPtr>& buffers);
    SecurityBufferDescriptor(const SecurityBufferDescriptor&) = delete;
    SecurityBufferDescriptor& operator=(const SecurityBufferDescriptor&) = delete;

    // Copies what the package left in the native records into the buffer objects.
    void SyncFromNative();
    PSecBufferDesc Native() { return &desc_; }

    std::vector<SecurityBufferPtr> buffers;

private:
    std::vector<SecBuffer> native_;
    SecBufferDesc desc_{};
};
using SecurityBufferDescriptorPtr = boost::shared_ptr<SecurityBufferDescriptor>;

class NetworkCredential {
public:
    // User name and domain upper-cased; the password kept protected.
    static boost::shared_ptr<NetworkCredential> Create(const std::u16string& userName, const std::u16string& password,
                                                       const std::u16string& domain);
    // Empty domain, user name and password: the process's own logon.
    bool IsDefault() const;

    std::u16string domain;
    std::u16string userName;
    boost::shared_ptr<SecureString> password;
};
using NetworkCredentialPtr = boost::shared_ptr<NetworkCredential>;

class NegotiationInfo {
public:
    ~NegotiationInfo();
    SecPkgContext_NegotiationInfoW native{};
};
using NegotiationInfoPtr = boost::shared_ptr<NegotiationInfo>;

struct SecSizes {
    std::uint32_t maxToken = 0, maxSignature = 0, blockSize = 0, securityTrailer = 0;
};
using SecSizesPtr = boost::shared_ptr<SecSizes>;

}  // namespace cs
