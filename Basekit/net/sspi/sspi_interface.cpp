/*
 * Wraps the platform's SSPI calls, turning failed credential, query and message calls into
 * exceptions that carry the status. The base class holds what both kinds of table share, including
 * a package list that is cached behind a lock; the derived classes decide which operations exist
 * and throw for the rest. A caller takes a table, acquires a credential and repeats the handshake
 * call with the same context object until the status says it is done, and then queries sizes and
 * protects messages. The handshake calls return their status instead of throwing, because a
 * request to continue is a normal result there.
 */
#include "Basekit/net/sspi/sspi_interface.h"

#include <boost/make_shared.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/wcase.h"
#include "Basekit/runtime/win_sys_exc.h"

namespace cs {
namespace {

// Each number tells QueryContextAttributesW which record to write, so a number and the type passed
// with it have to change together.
constexpr ULONG kSecAttrConnectionInfo = 0x5A;
constexpr ULONG kSecAttrIssuerListEx = 0x59;
constexpr ULONG kSecAttrRemoteCertContext = 0x53;

// Filled by the platform through a plain pointer, so the order and types of the fields must stay
// as they are.
struct IssuerListInfoEx {
    CRYPT_DATA_BLOB* aIssuers;
    ULONG cIssuers;
};

// The status is passed on as unsigned with its bits unchanged, so a denied logon arrives as
// 0x8009030C and not as a negative number.
[[noreturn]] void Fail(const char* text, SECURITY_STATUS status) {
    throw exc::win_sys_exc_t(text, static_cast<std::uint32_t>(status));
}

void Require(bool given, const char* text) {
    if (!given) throw exc::runtime_exc_t(text);
}

// SSPI starts a new context when it gets no handle and continues one when it does. An empty
// context therefore gives null for the first step, and the handle filled by that step is used from
// then on. The context itself must not be null.
PCtxtHandle HandleOrNone(const SecurityContextPtr& context) { return context->IsEmpty() ? nullptr : &context->handle; }

// Shared by the acquire methods below, which differ in the identity record and in the text of the
// failure. The expiry is received but not kept.
CredentialHandlePtr Acquire(const std::u16string& package, std::uint32_t use, void* data, const char* failure) {
    auto credential = CredentialHandle::Create();
    TimeStamp expiry{};
    const SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, package.c_str(), use, nullptr, data, nullptr,
                                                             nullptr, &credential->handle, &expiry);
    if (status != SEC_E_OK) {
        // Clears whatever the failed call may have left, so that the object does not go away
        // holding a handle that was not acquired.
        credential->handle = {};
        Fail(failure, status);
    }
    return credential;
}

}  // namespace

// The lock is held by shared pointer because GetLock hands it out, and a holder may then keep it
// beyond the life of this object.
SSPIInterface::SSPIInterface() : lock_(std::make_shared<synch::CRwLock>()) {}

SecurityPackageListPtr SSPIInterface::EnumerateSecurityPackages() {
    ULONG count = 0;
    PSecPkgInfoW array = nullptr;
    const SECURITY_STATUS status = EnumerateSecurityPackagesW(&count, &array);
    if (status != SEC_E_OK) {
        // The array belongs to SSPI and is released on the failing path too, if one was handed
        // out.
        if (array) FreeContextBuffer(array);
        Fail("Failed to enumerate security packages.", status);
    }
    auto list = boost::make_shared<SecurityPackageList>();
    // The array is freed right after the loop, so the objects made here must not keep pointers
    // into it.
    for (ULONG i = 0; i < count; ++i) list->push_back(SecurityPackageInfo::Create(array[i]));
    FreeContextBuffer(array);
    return list;
}

CredentialHandlePtr SSPIInterface::AcquireDefaultCredentialsHandle(const std::u16string& package, std::uint32_t use) {
    // Without an identity record SSPI uses the logon of the account the process runs under.
    return Acquire(package, use, nullptr, "Failed to acquire credential handle.");
}

CredentialHandlePtr SSPIInterface::AcquireCredentialsHandle(const std::u16string& package, std::uint32_t use,
                                                            void* record) {
    // The record is passed on untouched, so the caller has to supply the type that the named
    // package expects.
    return Acquire(package, use, record, "Failed to acquire credential handle [SecureCredential].");
}

CredentialHandlePtr SSPIInterface::AcquireCredentialsHandle(const std::u16string& package, std::uint32_t use,
                                                            const AuthIdentityPtr& identity) {
    // A null identity is allowed and means the same as the default credentials. Otherwise the
    // native record is lent for the duration of the call.
    return Acquire(package, use, identity ? &identity->native : nullptr,
                   "Failed to acquire credential handle [AuthIdentity].");
}

CredentialHandlePtr SSPIInterface::AcquireCredentialsHandle(const std::u16string& package, std::uint32_t use,
                                                            const SspiAuthDataPtr& identity) {
    return Acquire(package, use, identity ? identity->identity : nullptr,
                   "Failed to acquire credential handle [SspiAuthData].");
}

std::int32_t SSPIInterface::InitializeSecurityContext(const CredentialHandlePtr& credential,
                                                      const SecurityContextPtr& context, const std::u16string& target,
                                                      std::uint32_t flags, std::uint32_t dataRep,
                                                      const SecurityBufferDescriptorPtr& input,
                                                      const SecurityBufferDescriptorPtr& output,
                                                      std::uint32_t* granted) {
    // The checks come before any native call, so a missing argument leaves the context as it was.
    // Even the first step needs an input descriptor object.
    Require(credential != nullptr, "Incorrect parameter <inCredential: {null}>");
    Require(context != nullptr, "Incorrect parameter <refContext: {null}>");
    Require(input != nullptr, "Incorrect parameter <inSecBuffers: {null}>");
    Require(output != nullptr, "Incorrect parameter <outSecBuffer: {null}>");
    Require(granted != nullptr, "Incorrect parameter <outFlags: {null}>");
    ULONG attributes = 0;
    TimeStamp expiry{};
    // The context serves as both input and output: HandleOrNone gives the handle to continue, and
    // the new one is written to the same place. An empty target is passed as null, meaning no
    // target name.
    const SECURITY_STATUS status = InitializeSecurityContextW(
        &credential->handle, HandleOrNone(context), target.empty() ? nullptr : target.c_str(), flags, 0, dataRep,
        input->Native(), 0, &context->handle, output->Native(), &attributes, &expiry);
    *granted = attributes;
    // The status goes back as it is, and the granted flags are written on failure too, so the
    // caller must look at the status before using them.
    return status;
}

std::int32_t SSPIInterface::AcceptSecurityContext(const CredentialHandlePtr& credential,
                                                  const SecurityContextPtr& context,
                                                  const SecurityBufferDescriptorPtr& input, std::uint32_t flags,
                                                  std::uint32_t dataRep, const SecurityBufferDescriptorPtr& output,
                                                  std::uint32_t* granted) {
    Require(credential != nullptr, "Incorrect parameter <inCredential: {null}>");
    Require(context != nullptr, "Incorrect parameter <refContext: {null}>");
    Require(input != nullptr, "Incorrect parameter <inSecBuffers: {null}>");
    Require(output != nullptr, "Incorrect parameter <outSecBuffer: {null}>");
    Require(granted != nullptr, "Incorrect parameter <outFlags: {null}>");
    ULONG attributes = 0;
    TimeStamp expiry{};
    // The leading colons pick the platform's function; without them the name would find this
    // method. As on the client side, the first step runs without a handle and fills the one in
    // context.
    const SECURITY_STATUS status = ::AcceptSecurityContext(&credential->handle, HandleOrNone(context), input->Native(),
                                                           flags, dataRep, &context->handle, output->Native(),
                                                           &attributes, &expiry);
    *granted = attributes;
    return status;
}

std::int32_t SSPIInterface::CompleteAuthToken(const SecurityContextPtr& context,
                                              const SecurityBufferDescriptorPtr& descriptor) {
    Require(context != nullptr, "Incorrect parameter <context: {null}>");
    Require(descriptor != nullptr, "Incorrect parameter <inSecBuffers: {null}>");
    // Returns the status for the caller to judge, like the two handshake steps.
    return ::CompleteAuthToken(&context->handle, descriptor->Native());
}

// Fills the record in place and throws with the caller's text on any status but SEC_E_OK. As the
// body stands in this source file, only code here can use it with a new record type.
template <class Record>
void SSPIInterface::Query(const SecurityContextPtr& context, std::uint32_t attribute, Record& record,
                          const char* failure) {
    Require(context != nullptr, "Incorrect parameter <context: {null}>");
    const SECURITY_STATUS status = QueryContextAttributesW(&context->handle, attribute, &record);
    if (status != SEC_E_OK) Fail(failure, status);
}

NegotiationInfoPtr SSPIInterface::QueryNegotiationInfo(const SecurityContextPtr& context) {
    // The result object is made first, so SSPI writes straight into its native part and nothing
    // has to be copied.
    auto info = boost::make_shared<NegotiationInfo>();
    Query(context, SECPKG_ATTR_NEGOTIATION_INFO, info->native, "Failed to query negotiate info from security context.");
    return info;
}

SecSizesPtr SSPIInterface::QuerySizes(const SecurityContextPtr& context) {
    SecPkgContext_Sizes record{};
    Query(context, SECPKG_ATTR_SIZES, record, "Failed to query security sizes from security context.");
    // The values are matched by position, so their order must follow the order of the fields in
    // SecSizes.
    return boost::make_shared<SecSizes>(
        SecSizes{record.cbMaxToken, record.cbMaxSignature, record.cbBlockSize, record.cbSecurityTrailer});
}

boost::shared_ptr<StreamSizes> SSPIInterface::QueryStreamSizes(const SecurityContextPtr& context) {
    auto sizes = boost::make_shared<StreamSizes>();
    // SSPI writes directly into StreamSizes, which therefore has to keep the layout of the
    // platform's record.
    Query(context, SECPKG_ATTR_STREAM_SIZES, *sizes, "Failed to query stream sizes from security context.");
    return sizes;
}

void SSPIInterface::EncryptMessage(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                                   std::uint32_t sequence) {
    // Works in place on the descriptor's buffers. The 0 is the quality of protection and asks for
    // normal encryption, in contrast to MakeSignature. The context is not checked and must not be
    // null.
    const SECURITY_STATUS status = ::EncryptMessage(&context->handle, 0, descriptor->Native(), sequence);
    if (status != SEC_E_OK) Fail("Failed to encrypt SSPI message.", status);
}

// Returns the quality of protection that SSPI found, so that each caller can decide whether a
// message that was only signed is acceptable.
std::uint32_t SSPIInterface::Decrypt(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                                     std::uint32_t sequence, const char* failure) {
    ULONG qop = 0;
    const SECURITY_STATUS status = ::DecryptMessage(&context->handle, descriptor->Native(), sequence, &qop);
    if (status != SEC_E_OK) Fail(failure, status);
    return qop;
}

// Atomic, because GetSecurityPackageList reads the pointer before it takes the lock, possibly
// while another thread stores it.
SecurityPackageListPtr SSPIInterface::GetSecurityPackages() { return boost::atomic_load(&packages_); }

void SSPIInterface::SetSecurityPackages(const SecurityPackageListPtr& packages) {
    boost::atomic_store(&packages_, packages);
}

std::shared_ptr<synch::CRwLock> SSPIInterface::GetLock() { return lock_; }

// ---- the authentication packages ----

boost::shared_ptr<SslConnectionInfo> SSPIAuthType::QueryConnectionInfo(const SecurityContextPtr&) {
    // The SSL queries have no meaning for an authentication package, so the context is not even
    // looked at.
    throw exc::runtime_exc_t("Failed to query SSL connection info for auth SSPI. Not supported.");
}

boost::shared_ptr<SslIssuerList> SSPIAuthType::QueryIssuerList(const SecurityContextPtr&) {
    throw exc::runtime_exc_t("Failed to query SSL certificate issuers for auth SSPI. Not supported.");
}

X509CertificatePtr SSPIAuthType::QueryRemoteCertificate(const SecurityContextPtr&) {
    throw exc::runtime_exc_t("Failed to query SSL remote certificate for auth SSPI. Not supported.");
}

void SSPIAuthType::DecryptMessage(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                                  std::uint32_t sequence) {
    // The check comes after the call because only SSPI can tell how the message was protected. A
    // valid signature on readable data is still refused here.
    if (Decrypt(context, descriptor, sequence, "Failed to decrypt SSPI message.") == SECQOP_WRAP_NO_ENCRYPT)
        throw exc::runtime_exc_t("Failed to decrypt SSPI message. Unexpected QOP value = SECQOP_WRAP_NO_ENCRYPT.");
}

void SSPIAuthType::MakeSignature(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                                 std::uint32_t sequence) {
    // Signing goes through EncryptMessage with a flag that leaves the data readable, so the
    // message has the same buffer layout as an encrypted one and VerifySignature can use the
    // common Decrypt.
    const SECURITY_STATUS status = ::EncryptMessage(&context->handle, SECQOP_WRAP_NO_ENCRYPT, descriptor->Native(),
                                                    sequence);
    if (status != SEC_E_OK) Fail("Failed to make signature of SSPI message.", status);
}

void SSPIAuthType::VerifySignature(const SecurityContextPtr& context, const SecurityBufferDescriptorPtr& descriptor,
                                   std::uint32_t sequence) {
    // The returned quality of protection is dropped, so signed messages and encrypted ones both
    // pass; a bad signature throws from Decrypt.
    Decrypt(context, descriptor, sequence, "Failed to verify signature of SSPI message.");
}

void SSPIAuthType::ApplyControlToken(const SecurityContextPtr&, const SecurityBufferDescriptorPtr&) {
    throw exc::runtime_exc_t("Failed to apply control token for auth SSPI. Not supported.");
}

// ---- the secure channel ----

std::int32_t SSPISecureChannelType::CompleteAuthToken(const SecurityContextPtr&, const SecurityBufferDescriptorPtr&) {
    throw exc::runtime_exc_t("Operation 'CompleteAuthToken' not supported by {SSPISecureChannelType}.");
}

boost::shared_ptr<SslConnectionInfo> SSPISecureChannelType::QueryConnectionInfo(const SecurityContextPtr& context) {
    auto info = boost::make_shared<SslConnectionInfo>();
    // Written in place by SSPI, so SslConnectionInfo has to keep the layout that belongs to this
    // attribute.
    Query(context, kSecAttrConnectionInfo, *info, "Failed to query SSL connection info from security context.");
    return info;
}

boost::shared_ptr<SslIssuerList> SSPISecureChannelType::QueryIssuerList(const SecurityContextPtr& context) {
    Require(context != nullptr, "Incorrect parameter <context: {null}>");
    IssuerListInfoEx record{};
    const SECURITY_STATUS status = QueryContextAttributesW(&context->handle, kSecAttrIssuerListEx, &record);
    // Calls the platform itself instead of using Query, since this failure carries the status
    // without a text of its own.
    if (status != SEC_E_OK) throw exc::win_sys_exc_t(static_cast<std::uint32_t>(status));
    auto list = boost::make_shared<SslIssuerList>();
    // Each issuer is copied as the bytes from pbData up to pbData + cbData, so the list stays
    // usable after the platform's memory is freed.
    for (ULONG i = 0; i < record.cIssuers; ++i)
        list->emplace_back(record.aIssuers[i].pbData, record.aIssuers[i].pbData + record.aIssuers[i].cbData);
    FreeContextBuffer(record.aIssuers);
    return list;
}

X509CertificatePtr SSPISecureChannelType::QueryRemoteCertificate(const SecurityContextPtr& context) {
    PCCERT_CONTEXT certificate = nullptr;
    Query(context, kSecAttrRemoteCertContext, certificate,
          "Failed to query SSL remote certificate from security context.");
    // The query hands over a certificate reference that the caller must release. The result has to
    // hold its own copy or reference, since ours is given up on the next line.
    auto result = X509Certificate::Create(certificate);
    CertFreeCertificateContext(certificate);
    return result;
}

void SSPISecureChannelType::DecryptMessage(const SecurityContextPtr& context,
                                           const SecurityBufferDescriptorPtr& descriptor, std::uint32_t sequence) {
    // No quality of protection is asked for, unlike in the authentication table. Anything but
    // SEC_E_OK throws, and that includes notices such as a request to renegotiate, so callers have
    // to read the status from the exception.
    const SECURITY_STATUS status = ::DecryptMessage(&context->handle, descriptor->Native(), sequence, nullptr);
    if (status != SEC_E_OK) Fail("Failed to decrypt SSPI message.", status);
}

void SSPISecureChannelType::MakeSignature(const SecurityContextPtr&, const SecurityBufferDescriptorPtr&,
                                          std::uint32_t) {
    // Refused without touching the arguments, as is verification below; this table protects
    // messages through encryption only.
    throw exc::runtime_exc_t("Operation 'MakeSignature' not supported by {SSPISecureChannelType}.");
}

void SSPISecureChannelType::VerifySignature(const SecurityContextPtr&, const SecurityBufferDescriptorPtr&,
                                            std::uint32_t) {
    throw exc::runtime_exc_t("Operation 'VerifySignature' not supported by {SSPISecureChannelType}.");
}

void SSPISecureChannelType::ApplyControlToken(const SecurityContextPtr& context,
                                              const SecurityBufferDescriptorPtr& descriptor) {
    // The descriptor holds the control request, for example a shutdown. This call only records it
    // in the context; the bytes for the peer come from the next handshake call.
    const SECURITY_STATUS status = ::ApplyControlToken(&context->handle, descriptor->Native());
    if (status != SEC_E_OK) Fail("Failed to apply control token.", status);
}

// ---- the process's tables ----

const SSPIInterfacePtr& AuthSspi() {
    // A local static is built once even if several threads come first together. Returning a
    // reference spares callers a change of the reference count.
    static const SSPIInterfacePtr instance = boost::make_shared<SSPIAuthType>();
    return instance;
}

const SSPIInterfacePtr& SecureChannelSspi() {
    static const SSPIInterfacePtr instance = boost::make_shared<SSPISecureChannelType>();
    return instance;
}

namespace {
// Both are made while the program starts, as the service host does.
const bool g_tables = (AuthSspi(), SecureChannelSspi(), true);
}  // namespace

// The first look takes no lock and serves the usual case. The second is needed because another
// thread may have stored the list while this one waited. If the enumeration throws, nothing is
// stored, the guard lets go and the next caller tries again.
SecurityPackageListPtr GetSecurityPackageList(const SSPIInterfacePtr& sspi) {
    if (auto cached = sspi->GetSecurityPackages()) return cached;
    synch::CScopedLock guard(sspi->GetLock());
    if (auto cached = sspi->GetSecurityPackages()) return cached;
    auto list = sspi->EnumerateSecurityPackages();
    sspi->SetSecurityPackages(list);
    return list;
}

SecurityPackageInfoPtr FindSecurityPackage(const SSPIInterfacePtr& sspi, const std::u16string& name) {
    // Both sides are folded to lower case and compared whole, so "negotiate" finds "Negotiate" but
    // "Negotiat" does not. The returned name keeps the platform's spelling.
    const std::u16string wanted = util::ToLowerW(name);
    for (const auto& package : *GetSecurityPackageList(sspi))
        if (util::ToLowerW(package->name) == wanted) return package;
    throw exc::runtime_exc_t("Security package '" + util::WideToUtf8NoThrow(name) + "' not supported.");
}

}  // namespace cs
