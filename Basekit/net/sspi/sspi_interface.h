/*
 * Declares one abstract table of SSPI calls and the two concrete tables behind AuthSspi() and
 * SecureChannelSspi(). A caller first acquires a credential handle, then feeds tokens through
 * InitializeSecurityContext or AcceptSecurityContext until the context is complete, and after that
 * queries it or protects messages with it. Wrappers common to both tables sit in the base class;
 * operations that each table must answer for itself are pure virtual. The table also carries state
 * shared by its callers: a cached package list and a lock.
 */
#pragma once
// Every SSPI call of the system goes through one function table: the
// authentication packages' (NTLM, Negotiate) or the secure channel's. Each
// operation checks its arguments, passes the native records and turns a
// failing status into exc::win_sys_exc_t with the status as its code, or
// hands the status back where the table says so.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/crypto/cs/x509.h"
#include "Basekit/net/sspi/sspi_objects.h"
#include "Basekit/synch/locks.h"

namespace cs {

// Field order follows SecPkgContext_StreamSizes. A sealed stream message takes header + data +
// trailer bytes, with at most maxMessage bytes of data: header 5, data 100 and trailer 36 need a
// buffer of 141.
struct StreamSizes {
    std::uint32_t header = 0, trailer = 0, maxMessage = 0, buffers = 0, blockSize = 0;
};
// Field order follows SecPkgContext_ConnectionInfo; the algorithm fields are numeric identifiers
// and the strengths are in bits.
struct SslConnectionInfo {
    std::uint32_t protocol = 0, cipher = 0, cipherStrength = 0, hash = 0, hashStrength = 0, exchange = 0,
                  exchangeStrength = 0;
};
using SslIssuerList = std::vector<std::vector<std::uint8_t>>;

class SSPIInterface {
public:
    SSPIInterface();
    virtual ~SSPIInterface() = default;

    virtual SecurityPackageListPtr EnumerateSecurityPackages();
    // Takes no identity, which fits a credential for which NetworkCredential::IsDefault() is true.
    virtual CredentialHandlePtr AcquireDefaultCredentialsHandle(const std::u16string& package, std::uint32_t use);
    // A package-specific record, passed by its address.
    virtual CredentialHandlePtr AcquireCredentialsHandle(const std::u16string& package, std::uint32_t use,
                                                         void* record);
    // A bare nullptr selects the void* overload, because that is a standard conversion while
    // shared_ptr needs a user-defined one. Pass a typed pointer to reach this one. The native
    // record points into the strings of the AuthIdentity, so that object must stay alive during
    // the call.
    virtual CredentialHandlePtr AcquireCredentialsHandle(const std::u16string& package, std::uint32_t use,
                                                         const AuthIdentityPtr& identity);
    // The identity member is null until SspiAuthData::Encode() has succeeded, so encode first.
    virtual CredentialHandlePtr AcquireCredentialsHandle(const std::u16string& package, std::uint32_t use,
                                                         const SspiAuthDataPtr& identity);
    // These three hand the status back.
    virtual std::int32_t InitializeSecurityContext(const CredentialHandlePtr& credential,
                                                   const SecurityContextPtr& context, const std::u16string& target,
                                                   std::uint32_t flags, std::uint32_t dataRep,
                                                   const SecurityBufferDescriptorPtr& input,
                                                   const SecurityBufferDescriptorPtr& output, std::uint32_t* granted);
    // Input comes before flags here, but after dataRep in InitializeSecurityContext. The status
    // matters even without an error: SEC_I_CONTINUE_NEEDED (0x00090312) is positive and asks for
    // another round, while SEC_E_INVALID_TOKEN (0x80090308) is negative as an int32.
    virtual std::int32_t AcceptSecurityContext(const CredentialHandlePtr& credential, const SecurityContextPtr& context,
                                               const SecurityBufferDescriptorPtr& input, std::uint32_t flags,
                                               std::uint32_t dataRep, const SecurityBufferDescriptorPtr& output,
                                               std::uint32_t* granted);
    // Belongs to a handshake step that returned SEC_I_COMPLETE_NEEDED or
    // SEC_I_COMPLETE_AND_CONTINUE; the token has to be completed before it is sent to the peer.
    virtual std::int32_t CompleteAuthToken(const SecurityContextPtr& context,
                                           const SecurityBufferDescriptorPtr& descriptor);
    // The result owns the package record inside it and frees it in its destructor, so don't keep
    // pointers into it beyond the last NegotiationInfoPtr.
    virtual NegotiationInfoPtr QueryNegotiationInfo(const SecurityContextPtr& context);
    virtual SecSizesPtr QuerySizes(const SecurityContextPtr& context);
    virtual boost::shared_ptr<StreamSizes> QueryStreamSizes(const SecurityContextPtr& context);
    virtual boost::shared_ptr<SslConnectionInfo> QueryConnectionInfo(const SecurityContextPtr& context) = 0;
    virtual boost::shared_ptr<SslIssuerList> QueryIssuerList(const SecurityContextPtr& context) = 0;
    virtual X509CertificatePtr QueryRemoteCertificate(const SecurityContextPtr& context) = 0;
    // SSPI encrypts in place, so the descriptor's buffers must already have room for what the
    // package adds, as sized by QuerySizes or QueryStreamSizes.
    virtual void EncryptMessage(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                                std::uint32_t sequence);
    virtual void DecryptMessage(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                                std::uint32_t sequence) = 0;
    virtual void MakeSignature(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                               std::uint32_t sequence) = 0;
    // The sequence must be the number the sender gave to MakeSignature where the package checks
    // message order.
    virtual void VerifySignature(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                                 std::uint32_t sequence) = 0;
    // For the secure channel this is how a shutdown begins: apply the control token, then run the
    // handshake call again to get the closing message for the peer.
    virtual void ApplyControlToken(const SecurityContextPtr& context,
                                   const SecurityBufferDescriptorPtr& descriptor) = 0;
    virtual SecurityPackageListPtr GetSecurityPackages();
    // Publishes a whole list at once; don't change a list after handing it over, since other
    // threads may be reading it.
    virtual void SetSecurityPackages(const SecurityPackageListPtr& packages);
    // Returns a shared owner, so the lock stays valid for a holder even if the table goes first.
    virtual std::shared_ptr<synch::CRwLock> GetLock();

protected:
    // DecryptMessage; the quality of protection the package reports.
    std::uint32_t Decrypt(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                          std::uint32_t sequence, const char* failure);
    // Record must be the native structure that belongs to the attribute, as the compiler can't
    // check the pairing. The failure text becomes the message of the exception.
    template <class Record>
    void Query(const SecurityContextPtr& context, std::uint32_t attribute, Record& record, const char* failure);

private:
    std::shared_ptr<synch::CRwLock> lock_;
    // Only the pointer is covered by the atomic access, not the list behind it. A reader that has
    // loaded the pointer keeps its list alive while another thread stores a new one.
    SecurityPackageListPtr packages_;  // read and written atomically
};
using SSPIInterfacePtr = boost::shared_ptr<SSPIInterface>;

class SSPIAuthType : public SSPIInterface {
public:
    boost::shared_ptr<SslConnectionInfo> QueryConnectionInfo(const SecurityContextPtr& context) override;
    boost::shared_ptr<SslIssuerList> QueryIssuerList(const SecurityContextPtr& context) override;
    X509CertificatePtr QueryRemoteCertificate(const SecurityContextPtr& context) override;
    // With the check of the quality of protection: a message that was only signed is refused.
    void DecryptMessage(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                        std::uint32_t sequence) override;
    void MakeSignature(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                       std::uint32_t sequence) override;
    void VerifySignature(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                         std::uint32_t sequence) override;
    void ApplyControlToken(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor) override;
};

// Overrides the same operations as SSPIAuthType and also CompleteAuthToken, which the
// authentication table inherits from the base.
class SSPISecureChannelType : public SSPIInterface {
public:
    std::int32_t CompleteAuthToken(const SecurityContextPtr& context,
                                   const SecurityBufferDescriptorPtr& descriptor) override;
    boost::shared_ptr<SslConnectionInfo> QueryConnectionInfo(const SecurityContextPtr& context) override;
    boost::shared_ptr<SslIssuerList> QueryIssuerList(const SecurityContextPtr& context) override;
    X509CertificatePtr QueryRemoteCertificate(const SecurityContextPtr& context) override;
    void DecryptMessage(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                        std::uint32_t sequence) override;
    void MakeSignature(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                       std::uint32_t sequence) override;
    void VerifySignature(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                         std::uint32_t sequence) override;
    void ApplyControlToken(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor) override;
};

// The process's two tables.
const SSPIInterfacePtr& AuthSspi();
// Callers get a reference to the shared pointer itself, so the cached packages and the lock of a
// table are common to the whole process.
const SSPIInterfacePtr& SecureChannelSspi();

// The packages, enumerated once per table and cached.
SecurityPackageListPtr GetSecurityPackageList(const SSPIInterfacePtr& sspi);
// The package of that name (ASCII case aside): "Security package '<name>' not supported.".
SecurityPackageInfoPtr FindSecurityPackage(const SSPIInterfacePtr& sspi, const std::u16string& name);

}  // namespace cs
