/*
 * Implements the owners of SSPI handles, identities and buffers, most of which release or wipe
 * what they hold in their destructors. Bytes for a package are copied into SecurityBuffer objects,
 * whose native records SecurityBufferDescriptor gathers into one array. The package changes that
 * array and not the objects, so SyncFromNative() has to run after a call before sizes, types or
 * ToByteArray() can be relied on.
 */
#include "Basekit/net/sspi/sspi_objects.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/cs/late_load.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/wcase.h"
#include "Basekit/runtime/win_sys_exc.h"

namespace cs {
namespace {

// The function-local static is built on the first call, once even with several threads.
LateFunction& EncodeIdentityFunction() {
    static LateFunction f("sspicli.dll", "SspiEncodeStringsAsAuthIdentity", &LoadSspiCli);
    return f;
}

LateFunction& FreeIdentityFunction() {
    static LateFunction f("sspicli.dll", "SspiFreeAuthIdentity", &LoadSspiCli);
    return f;
}

// The volatile writes keep the optimizer from dropping stores to a string that is about to be
// destroyed.
void Wipe(std::u16string& text) {
    volatile char16_t* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
}

}  // namespace

boost::shared_ptr<SecurityPackageInfo> SecurityPackageInfo::Create(const SecPkgInfoW& info) {
    auto p = boost::make_shared<SecurityPackageInfo>();
    p->capabilities = info.fCapabilities;
    p->version = info.wVersion;
    p->rpcId = info.wRPCID;
    p->maxToken = info.cbMaxToken;
    // Building a string from a null pointer is undefined, so a missing name or comment becomes
    // empty. The copies stay valid after the native package array is freed.
    p->name = info.Name ? std::u16string(info.Name) : std::u16string();
    p->comment = info.Comment ? std::u16string(info.Comment) : std::u16string();
    return p;
}

boost::shared_ptr<SecurityContext> SecurityContext::Create() { return boost::make_shared<SecurityContext>(); }

SecurityContext::~SecurityContext() {
    // A handle with both halves zero was never established and has nothing to delete.
    if (!IsEmpty()) DeleteSecurityContext(&handle);
    handle = {};
}

boost::shared_ptr<CredentialHandle> CredentialHandle::Create() { return boost::make_shared<CredentialHandle>(); }

CredentialHandle::~CredentialHandle() {
    if (handle.dwLower || handle.dwUpper) FreeCredentialsHandle(&handle);
}

void SspiAuthData::Encode(const NetworkCredential& credential) {
    std::u16string domain = credential.domain, user = credential.userName;
    std::u16string password = credential.password ? credential.password->GetText() : std::u16string();
    using Encoder = SECURITY_STATUS(const char16_t*, const char16_t*, const char16_t*,
                                    PSEC_WINNT_AUTH_IDENTITY_OPAQUE*);
    Encoder* encode = EncodeIdentityFunction().As<Encoder>();
    // The order is user, domain, password, unlike AuthIdentity::Create, which takes the domain
    // first.
    const SECURITY_STATUS status = encode(user.c_str(), domain.c_str(), password.c_str(), &identity);
    // Wiped before the status is examined, so the throw below leaves no clear text in this copy.
    Wipe(password);
    if (status != 0) throw exc::win_sys_exc_t("Failed to encode auth identity.", static_cast<std::uint32_t>(status));
}

SspiAuthData::~SspiAuthData() {
    if (!identity) return;
    // Destructors are noexcept by default, so an exception escaping from here would end the
    // process through std::terminate.
    try {
        FreeIdentityFunction().As<void(PSEC_WINNT_AUTH_IDENTITY_OPAQUE)>()(identity);
    } catch (const std::exception& e) {
        // Runs while the last owner lets go: reported, never thrown.
        logging::default_section().error(e);
    }
}

boost::shared_ptr<AuthIdentity> AuthIdentity::Create(const std::u16string& domain, const std::u16string& user,
                                                     const std::u16string& password) {
    // The object is allocated before its pointers are set, because short strings keep their
    // characters inside the string object. Copying or moving an AuthIdentity would leave native
    // pointing at the old strings.
    auto id = boost::make_shared<AuthIdentity>();
    id->domain = domain;
    id->user = user;
    id->password = password;
    auto set = [](std::u16string& text, USHORT*& pointer, ULONG& length) {
        pointer = text.empty() ? nullptr : reinterpret_cast<USHORT*>(text.data());
        // Lengths count UTF-16 units without the terminator, as the Unicode flag requires: "bob"
        // gives 3, not 6.
        length = static_cast<ULONG>(text.size());
    };
    set(id->user, id->native.User, id->native.UserLength);
    set(id->domain, id->native.Domain, id->native.DomainLength);
    set(id->password, id->native.Password, id->native.PasswordLength);
    id->native.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    return id;
}

AuthIdentity::~AuthIdentity() { Wipe(password); }

SecurityBuffer::SecurityBuffer(std::int32_t size_, std::int32_t type_) {
    if (size_ < 0) throw exc::runtime_exc_t("Incorrect parameter <size: less than zero>");
    // At least one byte is kept, so owned.data() is usable even for size 0; the record of such a
    // buffer still gets a null pointer.
    owned.assign(static_cast<std::size_t>(std::max(size_, 1)), 0);
    size = size_;
    type = type_;
    data = size > 0 ? owned.data() : nullptr;
}

SecurityBuffer::SecurityBuffer(const ByteArrayPtr& bytes)
    : SecurityBuffer(bytes ? static_cast<std::int32_t>(bytes->Size()) : 0, SECBUFFER_TOKEN) {
    // The delegated constructor has already run with size 0 by now, which is why a null array can
    // be tested this late.
    if (!bytes) throw exc::runtime_exc_t("Incorrect parameter <array: {null}>");
    if (bytes->Size()) std::memcpy(owned.data(), bytes->Data(), bytes->Size());
}

ByteArrayPtr SecurityBuffer::ToByteArray() const {
    auto array = boost::make_shared<ByteArray>(size);
    if (size > 0) std::memcpy(array->Data(), owned.data(), static_cast<std::size_t>(size));
    return array;
}

void SecurityBuffer::Reset(const boost::shared_ptr<SecurityBuffer>& value) {
    if (!value) throw exc::runtime_exc_t("SecurityBuffer::Reset(): Incorrect parameter <value: {null}>");
    // The storage grows but never shrinks: resetting 10 bytes from a 4-byte buffer sets size to 4
    // and leaves old bytes at 4 to 9. Growing may move the storage, so data is taken anew below.
    if (owned.size() < value->owned.size()) owned.resize(value->owned.size());
    std::copy(value->owned.begin(), value->owned.end(), owned.begin());
    size = value->size;
    type = value->type;
    data = owned.data();
}

SecurityBufferDescriptor::SecurityBufferDescriptor(const SecurityBufferPtr& buffer)
    : SecurityBufferDescriptor(std::vector<SecurityBufferPtr>{buffer}) {}

SecurityBufferDescriptor::SecurityBufferDescriptor(const std::vector<SecurityBufferPtr>& list) : buffers(list) {
    native_.assign(std::max<std::size_t>(buffers.size(), 1), SecBuffer{0, 0, nullptr});
    // The records are snapshots: a later change to a buffer's size or data doesn't reach native_.
    // Every pointer in the list must be non-null.
    for (std::size_t i = 0; i < buffers.size(); ++i) native_[i] = buffers[i]->Native();
    desc_ = {SECBUFFER_VERSION, static_cast<ULONG>(buffers.size()), native_.data()};
}

void SecurityBufferDescriptor::SyncFromNative() {
    // All records are copied before any buffer is reset, because after decryption a record may
    // point into another buffer's bytes. If record 1 covers 80 bytes at offset 5 of buffer 0,
    // resetting buffer 0 first could overwrite or move them.
    std::vector<SecurityBufferPtr> copies;
    for (ULONG i = 0; i < desc_.cBuffers; ++i) {
        const SecBuffer& record = native_[i];
        auto copy = boost::make_shared<SecurityBuffer>(static_cast<std::int32_t>(record.cbBuffer),
                                                       static_cast<std::int32_t>(record.BufferType));
        // A record with a count but no pointer keeps its size and stays filled with zeros.
        if (record.cbBuffer > 0 && record.pvBuffer) std::memcpy(copy->owned.data(), record.pvBuffer, record.cbBuffer);
        copies.push_back(copy);
    }
    // If the package lowered cBuffers, the remaining buffers keep their old contents.
    for (std::size_t j = 0; j < buffers.size() && j < copies.size(); ++j) buffers[j]->Reset(copies[j]);
}

boost::shared_ptr<NetworkCredential> NetworkCredential::Create(const std::u16string& userName,
                                                               const std::u16string& password,
                                                               const std::u16string& domain) {
    auto c = boost::make_shared<NetworkCredential>();
    c->userName = util::ToUpperW(userName);
    c->domain = util::ToUpperW(domain);
    c->password = SecureString::Create(password);
    return c;
}

bool NetworkCredential::IsDefault() const {
    // The password text is fetched only when domain and user name are empty; a null password
    // counts as empty.
    return domain.empty() && userName.empty() && (!password || password->GetText().empty());
}

NegotiationInfo::~NegotiationInfo() {
    if (!native.PackageInfo) return;
    const SECURITY_STATUS status = FreeContextBuffer(native.PackageInfo);
    if (status != 0) {
        char code[16];
        // The cast prints a negative status as the usual hex code: -2146893055 becomes 0x80090301.
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
        logging::default_section().error(std::string("Security context failed to negation info (free): ") + code + ".");
    }
}

}  // namespace cs
