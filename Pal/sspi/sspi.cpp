// SSPI over MIT GSSAPI: SPNEGO for "Negotiate", the NTLMSSP mechanism for "NTLM".
#include "Pal/sspi/sspi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include "Pal/base/winerror.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/loader/loader.h"
#include "Pal/security/netlogon.h"
#include "Pal/sspi/accepthelper.h"
#include "Pal/sspi/ntlmtoken.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::sspi {
namespace {

// The length counts the OID's contents without tag and length bytes. Code here tells the
// mechanisms apart by the address of these two objects, so a package entry must point at them and
// not at a copy with equal bytes.
gss_OID_desc kNtlmOid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
gss_OID_desc kSpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// EncryptMessage and DecryptMessage rely on this being both the size of a signature and the offset
// of the sealed data in a wrapped message.
constexpr ULONG kSignatureSize = 16;
// The finders compare the tag before they look up the id, so a context handle passed as a
// credential is refused.
constexpr ULONG_PTR kCredentialTag = 0x4B435245;  // the dwUpper of our credential handles
constexpr ULONG_PTR kContextTag = 0x4B435458;     // and of our context handles

struct PackageEntry {
    ULONG capabilities;
    USHORT version;
    USHORT rpcId;
    ULONG maxToken;
    const char16_t* name;
    const char16_t* comment;
    gss_OID mech;
};

// Credentials keep pointers into this table, which works because it has static storage.
const PackageEntry kPackages[] = {
    {0x00083BB3, 1, 9, 48256, u"Negotiate", u"Microsoft Package Negotiator", &kSpnegoOid},
    {0x00082B37, 1, 10, 2888, u"NTLM", u"NTLM Security Package", &kNtlmOid},
};

// Compares names without regard to ASCII case, so "negotiate" finds "Negotiate". A null or unknown
// name gives null.
const PackageEntry* FindPackage(const char16_t* name) {
    if (!name) return nullptr;
    for (const auto& p : kPackages) {
        const std::u16string a(name), b(p.name);
        if (a.size() != b.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < a.size() && same; ++i) {
            auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
            same = lower(a[i]) == lower(b[i]);
        }
        if (same) return &p;
    }
    return nullptr;
}

// A package description in one allocation, freed by FreeContextBuffer.
PSecPkgInfoW NewPackageInfo(const PackageEntry& p, std::size_t count = 1, const PackageEntry* all = nullptr) {
    // Without `all` the block describes the single entry p; with it, the first `count` entries of
    // that array.
    const PackageEntry* entries = all ? all : &p;
    // The structs come first, then the texts with their terminators. For NTLM alone the texts take
    // 5 + 22 = 27 units, or 54 bytes, after one struct.
    std::size_t size = count * sizeof(SecPkgInfoW);
    for (std::size_t i = 0; i < count; ++i)
        size += (std::char_traits<char16_t>::length(entries[i].name) + 1 +
                 std::char_traits<char16_t>::length(entries[i].comment) + 1) *
                sizeof(char16_t);
    auto* info = static_cast<SecPkgInfoW*>(std::calloc(1, size));
    if (!info) return nullptr;
    // Pointer arithmetic on the struct type: this is the first byte after the last of the `count`
    // structs.
    auto* text = reinterpret_cast<char16_t*>(info + count);
    for (std::size_t i = 0; i < count; ++i) {
        const PackageEntry& e = entries[i];
        info[i] = {e.capabilities, e.version, e.rpcId, e.maxToken, nullptr, nullptr};
        // The loop compares pointers, not texts, to decide whether a copy belongs in Name or in
        // Comment.
        for (const char16_t* source : {e.name, e.comment}) {
            const std::size_t n = std::char_traits<char16_t>::length(source) + 1;
            std::memcpy(text, source, n * sizeof(char16_t));
            (source == e.name ? info[i].Name : info[i].Comment) = text;
            text += n;
        }
    }
    return info;
}

// ---- handle objects ----

struct Credential {
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    // Inbound "Negotiate" only: clients whose first token is an NTLM message
    // without SPNEGO around it continue in NTLM.
    bool offersBareNtlm = false;
    const PackageEntry* package = nullptr;
    ~Credential() {
        OM_uint32 minor = 0;
        // An inbound credential without an identity never gets a library credential, so there is
        // nothing to release for it.
        if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
    }
};

// One exchange and the security context that comes out of it. The exported functions hold `lock`
// while they step the exchange or use its state.
struct Context {
    std::mutex lock;
    // Initiating: created and advanced by gss_init_sec_context from the first step on. Accepting:
    // empty until the helper's finished context is imported.
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    // Later steps use this credential, not the one passed with them.
    std::shared_ptr<Credential> credential;
    bool accepting = true;
    // Set by RunStep once a step has succeeded and its token has been delivered. Signing, sealing
    // and the client's name are refused before that.
    bool complete = false;
    bool bareNtlm = false;  // accepting: the exchange runs in NTLM without SPNEGO
    // Counts failed steps too; zero marks the first token, where an accepting exchange chooses its
    // mechanism.
    int steps = 0;
    // Accepting: the exchange's place in the accept helper, until it is over.
    HelperHandshake helper;
    // Accepting: the account whose credentials the exchange verified, "DOMAIN\\user".
    std::u16string verified;
    ~Context() {
        // This also runs for initiating contexts, which never began a handshake, and for accepting
        // ones whose last step already ended theirs.
        EndHelperHandshake(helper, true);
        OM_uint32 minor = 0;
        if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    }
};

// An identity made by SspiEncodeStringsAsAuthIdentity.
struct OpaqueIdentity {
    // SspiEncodeStringsAsAuthIdentity fills these by position, so their order must stay user,
    // domain, password.
    std::u16string user, domain, password;
    ~OpaqueIdentity() {
        // Writing through a volatile pointer keeps the compiler from dropping stores to memory
        // that is about to be freed.
        volatile char16_t* p = password.data();
        for (std::size_t i = 0; i < password.size(); ++i) p[i] = 0;
    }
};

// The objects behind the handles given to callers. Credentials and contexts draw ids from the same
// counter and an id is not handed out again, so a handle kept after its release finds nothing. A
// thread may take this lock while it holds a context's lock, as RunStep does; taking them the
// other way round could deadlock.
struct Table {
    std::mutex lock;
    ULONG_PTR next = 1;
    std::map<ULONG_PTR, std::shared_ptr<Credential>> credentials;
    std::map<ULONG_PTR, std::shared_ptr<Context>> contexts;
    // Addresses of live opaque identities, which is how AcquireCredentialsHandleW tells one from a
    // plain SEC_WINNT_AUTH_IDENTITY_W.
    std::set<const void*> identities;
};

// The table is made on first use and not destroyed, so calls that come during process exit still
// find it.
Table& Objects() {
    static auto* table = new Table;
    return *table;
}

// The returned reference keeps the object alive after the table's lock is released, even if
// another thread frees the handle meanwhile. Null for a null, foreign or released handle.
std::shared_ptr<Credential> FindCredential(PCredHandle h) {
    if (!h || h->dwUpper != kCredentialTag) return nullptr;
    auto& t = Objects();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.credentials.find(h->dwLower);
    return it == t.credentials.end() ? nullptr : it->second;
}

// Holds the table's lock for the lookup alone. The caller locks the context itself afterwards if
// it needs the context's state.
std::shared_ptr<Context> FindContext(PCtxtHandle h) {
    if (!h || h->dwUpper != kContextTag) return nullptr;
    auto& t = Objects();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.contexts.find(h->dwLower);
    return it == t.contexts.end() ? nullptr : it->second;
}

// Null gives an empty string, and malformed UTF-16 is replaced rather than reported.
std::string Utf8(const char16_t* text, std::size_t length) {
    if (!text) return {};
    return textcodec::Utf16ToUtf8(std::u16string_view(text, length), textcodec::BadInput::Replace).text;
}

// ---- the accounts an accepting step may verify ----
//
// The NTLM library checks an AUTHENTICATE message against the first line of
// its user file whose user matches and, when the message names a domain,
// whose domain matches: a message without a domain would be verified against
// any domain's account of that name. So the library never reads the host's
// user file itself. Each accepting step (taken in the accept helper) shows
// it a file of its own holding at most the one line of the account the
// step's message names: DOMAIN\\user for a message with a domain; for a
// message without one, or with ".", the machine's own account of that name,
// as Windows resolves it.
//
// The lock keeps every initiating step to itself: the library's directory
// client writes state of its own without a lock.

std::mutex& LibraryLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Folds ASCII letters and compares the other bytes exactly, so "BOB" equals "bob" but UTF-8 "É"
// and "é" differ.
bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A name the library's file can carry: no field separator, line break or other control character.
bool FitsUserFile(std::string_view text) {
    // Unsigned, because with a signed char the bytes of non-ASCII UTF-8 would be negative and
    // count as control characters. A colon in a name would shift the fields of the line, and a
    // line break would start a second one.
    for (unsigned char c : text)
        if (c < 0x20 || c == ':' || c == 0x7f) return false;
    return true;
}

// The account a message's names stand for: its domain, or the machine's for none and ".".
std::string AccountDomain(const NtlmNames& names) {
    // A named domain is passed on as spelled, known to this host or not; the lookup in the user
    // file decides.
    if (!names.domain.empty() && names.domain != ".") return names.domain;
    const std::u16string machine = pal::security::LocalMachineName();
    return textcodec::Utf16ToUtf8(machine, textcodec::BadInput::Replace).text;
}

// The password of DOMAIN:user in the host's user file (the first such line).
std::optional<std::string> PasswordOf(const std::string& domain, const std::string& user) {
    // The file is read anew for each lookup, so an edit counts from the next step on. If it cannot
    // be opened, the loop finds no line and the account is unknown.
    std::ifstream in(hostroot::NtlmUsers(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Without this, a file with CRLF line ends would give every password a trailing '\r'.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // When the first colon is missing, `second` becomes npos as well, so the one check below
        // covers lines with no colon and with one.
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        // Lines of more fields are another format, which this host does not keep.
        if (second == std::string::npos || line.find(':', second + 1) != std::string::npos) continue;
        // For "CORP:bob:secret" the colons are at 4 and 8: the domain is the first 4 characters,
        // the user the 3 from 5 on, the password the rest from 9. A password with a colon cannot
        // be kept, since its line has too many fields and is skipped.
        if (SameNoCase(std::string_view(line).substr(0, first), domain) &&
            SameNoCase(std::string_view(line).substr(first + 1, second - first - 1), user))
            return line.substr(second + 1);
    }
    return std::nullopt;
}

// What the library's user file holds for one accepting step.
std::string UserFileFor(const std::optional<NtlmNames>& names) {
    // An empty file means that the library finds no account to verify against. That is the result
    // for a token without AUTHENTICATE names, such as the first one of an exchange, for names the
    // file cannot carry, for an empty user and for an unknown account.
    if (!names || !FitsUserFile(names->domain) || !FitsUserFile(names->user) || names->user.empty()) return {};
    // The lookup uses the resolved domain, while the line below is written with the message's own.
    // On a machine HOST1, ".\bob" is looked up as HOST1:bob and shown to the library as ".:bob:"
    // and the password.
    const auto password = PasswordOf(AccountDomain(*names), names->user);
    if (!password) return {};
    // Spelled as the message spells it, so that the library takes the line for the message's names.
    return names->domain + ":" + names->user + ":" + *password + "\n";
}

// The verified account of a completed step whose message named `names`: the
// library must report the very names the file was shown for.
std::optional<std::u16string> VerifiedAccount(const std::string& reported, const std::optional<NtlmNames>& names) {
    if (!names || reported.empty()) return std::nullopt;
    // "CORP\bob" splits into CORP and bob. A report without a backslash is all user and matches
    // only a message that named no domain.
    const std::size_t slash = reported.find('\\');
    const std::string_view domain = slash == std::string::npos ? std::string_view()
                                                               : std::string_view(reported).substr(0, slash);
    const std::string_view user = slash == std::string::npos ? std::string_view(reported)
                                                             : std::string_view(reported).substr(slash + 1);
    // Compared with the names as the message spells them, "." included, because that is how
    // UserFileFor wrote them.
    if (!SameNoCase(domain, names->domain) || !SameNoCase(user, names->user)) return std::nullopt;
    // The result carries the resolved domain: ".\bob" on HOST1 becomes "HOST1\bob", so callers
    // never see "." or an empty domain from the message.
    return textcodec::Utf8ToUtf16(AccountDomain(*names) + "\\" + names->user, textcodec::BadInput::Replace).text;
}

// Fills `out` for one package and direction of use. A null `user` asks for the default
// credentials; with a user, `password` must not be null, while `domain` may be null or empty.
SECURITY_STATUS Acquire(const PackageEntry& package, ULONG use, const std::u16string* user,
                        const std::u16string* domain, const std::u16string* password, Credential& out) {
    OM_uint32 minor = 0;
    const gss_cred_usage_t usage = use == SECPKG_CRED_INBOUND    ? GSS_C_ACCEPT
                                   : use == SECPKG_CRED_OUTBOUND ? GSS_C_INITIATE
                                                                 : GSS_C_BOTH;
    // Set ahead of the early return below, because accepting steps read the package even from a
    // credential that holds nothing of the library.
    out.package = &package;
    if (usage == GSS_C_ACCEPT && !user) {
        // The accept helper takes the steps, with credentials of its own: nothing of the library here.
        out.offersBareNtlm = package.mech == &kSpnegoOid;
        return SEC_E_OK;
    }
    gss_OID_set_desc mechs = {1, package.mech};
    OM_uint32 major;
    if (user) {
        // "CORP" and "bob" become "CORP\bob"; without a domain the name is just "bob".
        const std::string name = domain && !domain->empty()
                                     ? Utf8(domain->data(), domain->size()) + "\\" + Utf8(user->data(), user->size())
                                     : Utf8(user->data(), user->size());
        gss_buffer_desc nameBuffer{name.size(), const_cast<char*>(name.data())};
        gss_name_t gssName = GSS_C_NO_NAME;
        major = gss_import_name(&minor, &nameBuffer, GSS_C_NT_USER_NAME, &gssName);
        if (GSS_ERROR(major)) return SEC_E_NO_CREDENTIALS;
        std::string secret = Utf8(password->data(), password->size());
        gss_buffer_desc pw{secret.size(), secret.data()};
        major = gss_acquire_cred_with_password(&minor, gssName, &pw, GSS_C_INDEFINITE, &mechs, usage, &out.cred,
                                               nullptr, nullptr);
        std::fill(secret.begin(), secret.end(), '\0');
        // The outcome of the acquisition is checked after the branches join, so the name is
        // released whether it succeeded or not.
        gss_release_name(&minor, &gssName);
    } else {
        major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, usage, &out.cred, nullptr, nullptr);
    }
    if (GSS_ERROR(major)) return SEC_E_NO_CREDENTIALS;
    if (package.mech == &kSpnegoOid) {
        // Negotiate offers NTLM, the one mechanism this host has.
        gss_OID_set_desc ntlm = {1, &kNtlmOid};
        gss_set_neg_mechs(&minor, out.cred, &ntlm);
    }
    return SEC_E_OK;
}

// Finds the first buffer of a type. The read-only flag is masked out of the comparison, so callers
// that care must test it on the result. The pointer leads into the caller's own array, which is
// how new lengths reach the caller; a missing descriptor or array gives null.
PSecBuffer FindBuffer(PSecBufferDesc desc, ULONG type) {
    if (!desc || !desc->pBuffers) return nullptr;
    for (ULONG i = 0; i < desc->cBuffers; ++i)
        if ((desc->pBuffers[i].BufferType & ~SECBUFFER_READONLY) == type) return &desc->pBuffers[i];
    return nullptr;
}

// Reports what the exchange established, except for the connection and identify bits: these are
// copied from the request, whose values equal those of the returned flags.
ULONG AcceptFlags(OM_uint32 gss, ULONG requested) {
    ULONG flags = 0;
    if (gss & GSS_C_DELEG_FLAG) flags |= ASC_RET_DELEGATE;
    if (gss & GSS_C_MUTUAL_FLAG) flags |= ASC_RET_MUTUAL_AUTH;
    if (gss & GSS_C_REPLAY_FLAG) flags |= ASC_RET_REPLAY_DETECT;
    if (gss & GSS_C_SEQUENCE_FLAG) flags |= ASC_RET_SEQUENCE_DETECT;
    if (gss & GSS_C_CONF_FLAG) flags |= ASC_RET_CONFIDENTIALITY;
    if (gss & GSS_C_INTEG_FLAG) flags |= ASC_RET_INTEGRITY;
    flags |= requested & (ASC_REQ_CONNECTION | ASC_REQ_IDENTIFY);
    return flags;
}

// Integrity is asked for whatever the caller requests; the other protections only when their bits
// are set.
OM_uint32 InitiateFlags(ULONG requested) {
    OM_uint32 flags = GSS_C_INTEG_FLAG;
    if (requested & ISC_REQ_MUTUAL_AUTH) flags |= GSS_C_MUTUAL_FLAG;
    if (requested & ISC_REQ_REPLAY_DETECT) flags |= GSS_C_REPLAY_FLAG;
    if (requested & ISC_REQ_SEQUENCE_DETECT) flags |= GSS_C_SEQUENCE_FLAG;
    if (requested & ISC_REQ_CONFIDENTIALITY) flags |= GSS_C_CONF_FLAG;
    return flags;
}

// Copies an output token into the caller's token buffer.
SECURITY_STATUS PutToken(const std::string& token, PSecBufferDesc output) {
    PSecBuffer out = FindBuffer(output, SECBUFFER_TOKEN);
    if (out) {
        // cbBuffer is the capacity on entry and the token's length on return. When the token does
        // not fit, the buffer and its length stay untouched.
        if (token.size() > out->cbBuffer || (!token.empty() && !out->pvBuffer)) return SEC_E_BUFFER_TOO_SMALL;
        if (!token.empty()) std::memcpy(out->pvBuffer, token.data(), token.size());
        out->cbBuffer = static_cast<ULONG>(token.size());
        return SEC_E_OK;
    }
    // With no token buffer the step still succeeds if there is nothing to send, but a token that
    // cannot be delivered is an error.
    return token.empty() ? SEC_E_OK : SEC_E_BUFFER_TOO_SMALL;
}

// What one step of an exchange gives: the library's status, or a status of our own when the step
// could not be taken, and the token for the peer.
struct StepResult {
    // Starts as a failure, so a step that returns without a library status cannot pass for a
    // success. A token sent to a finished accepting exchange gets SEC_E_LOGON_DENIED this way.
    OM_uint32 major = GSS_S_FAILURE;
    // When this is set, RunStep uses it and does not look at `major`.
    SECURITY_STATUS failed = SEC_E_OK;
    std::string token;
};

// An error on the first step is blamed on the token, since no credentials have been checked yet.
// Later, a malformed token or unusable mechanism still gives SEC_E_INVALID_TOKEN, and other
// failures, such as a wrong password, give SEC_E_LOGON_DENIED.
SECURITY_STATUS StepStatus(OM_uint32 major, bool first) {
    if (major == GSS_S_COMPLETE) return SEC_E_OK;
    if (major == GSS_S_CONTINUE_NEEDED) return SEC_I_CONTINUE_NEEDED;
    const OM_uint32 routine = GSS_ROUTINE_ERROR(major);
    if (routine == GSS_S_DEFECTIVE_TOKEN || routine == GSS_S_BAD_MECH || first) return SEC_E_INVALID_TOKEN;
    return SEC_E_LOGON_DENIED;
}

// Runs one step of an exchange on `newContext` (made on the first step).
template <class Step>
SECURITY_STATUS RunStep(PCredHandle credential, PCtxtHandle context, PCtxtHandle newContext, PSecBufferDesc output,
                        bool accepting, Step step) {
    // Every step needs a live credential handle, although a later step works with the credential
    // its context was started with.
    auto cred = FindCredential(credential);
    if (!cred) return SEC_E_INVALID_HANDLE;
    std::shared_ptr<Context> ctx;
    if (context) {
        ctx = FindContext(context);
        if (!ctx) return SEC_E_INVALID_HANDLE;
    } else {
        if (!newContext) return SEC_E_INVALID_HANDLE;
        // The new context is not in the table yet. If the first step fails, it is destroyed on
        // return and the caller gets no handle.
        ctx = std::make_shared<Context>();
        ctx->credential = cred;
        ctx->accepting = accepting;
    }
    // Lets one step at a time run on a context. Declared after `ctx`, the guard unlocks the mutex
    // before the last reference can destroy it.
    std::lock_guard<std::mutex> g(ctx->lock);
    const StepResult result = step(*ctx);
    // Raised after the step, so that the step sees zero on the first token.
    ++ctx->steps;
    SECURITY_STATUS status = result.failed != SEC_E_OK ? result.failed : StepStatus(result.major, !context);
    // Error statuses are negative, so this covers both SEC_E_OK and SEC_I_CONTINUE_NEEDED. A token
    // that cannot be delivered turns either into an error, and then the context is neither marked
    // complete nor, on a first step, registered.
    if (status >= 0) {
        if (SECURITY_STATUS put = PutToken(result.token, output); put != SEC_E_OK) status = put;
    } else if (PSecBuffer out = FindBuffer(output, SECBUFFER_TOKEN)) {
        // Tells the caller that there is nothing to send; the length would otherwise still be the
        // buffer's capacity.
        out->cbBuffer = 0;
    }
    if (status == SEC_E_OK) ctx->complete = true;
    if (!context && status >= 0) {
        auto& t = Objects();
        std::lock_guard<std::mutex> tg(t.lock);
        // Taken under the table's lock while the context's lock is held. From here on other
        // threads can find the context.
        const ULONG_PTR id = t.next++;
        t.contexts[id] = ctx;
        *newContext = {id, kContextTag};
    } else if (context && newContext && newContext != context) {
        *newContext = *context;
    }
    return status;
}

// The data (and the token) of a message as one GSSAPI buffer.
std::vector<unsigned char> Concatenate(PSecBuffer token, PSecBuffer data) {
    // The token goes first because a wrapped message is the signature followed by the sealed data.
    // Either buffer may be null or empty.
    std::vector<unsigned char> all;
    if (token && token->cbBuffer)
        all.insert(all.end(), static_cast<unsigned char*>(token->pvBuffer),
                   static_cast<unsigned char*>(token->pvBuffer) + token->cbBuffer);
    if (data && data->cbBuffer)
        all.insert(all.end(), static_cast<unsigned char*>(data->pvBuffer),
                   static_cast<unsigned char*>(data->pvBuffer) + data->cbBuffer);
    return all;
}

// The client of a completed accepting context, as "DOMAIN\\user".
bool ClientName(Context& ctx, std::u16string& out) {
    // The caller must hold the context's lock. An initiating context has no client and gives
    // false.
    if (!ctx.accepting || !ctx.complete || ctx.verified.empty()) return false;
    out = ctx.verified;
    return true;
}

}  // namespace

int RegisterSspiCli() {
    // The initializer of a local static runs once, even with several threads, so repeated calls do
    // not register the exports again.
    static const int done = [] {
        static const pal::ExportRegistrar exports[] = {
            {"sspicli.dll", "SspiEncodeStringsAsAuthIdentity", &SspiEncodeStringsAsAuthIdentity},
            {"sspicli.dll", "SspiFreeAuthIdentity", &SspiFreeAuthIdentity},
        };
        static_cast<void>(exports);
        return 1;
    }();
    return done;
}

}  // namespace pal::sspi

using namespace pal::sspi;

// The array and its texts are one block, which the caller frees with a single FreeContextBuffer
// call. The count is written only on success.
SECURITY_STATUS EnumerateSecurityPackagesW(ULONG* packageCount, PSecPkgInfoW* packageInfo) {
    if (!packageCount || !packageInfo) return SEC_E_INTERNAL_ERROR;
    constexpr std::size_t count = sizeof kPackages / sizeof kPackages[0];
    *packageInfo = NewPackageInfo(kPackages[0], count, kPackages);
    if (!*packageInfo) return SEC_E_INSUFFICIENT_MEMORY;
    *packageCount = count;
    return SEC_E_OK;
}

// Works for what this code hands out, the package descriptions and the client names, because both
// come from calloc as one block. Null is accepted.
SECURITY_STATUS FreeContextBuffer(void* buffer) {
    std::free(buffer);
    return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandleW(const char16_t* principal, const char16_t* package, ULONG credentialUse,
                                          void* logonId, void* authData, void* getKeyFn, void* getKeyArgument,
                                          PCredHandle credential, PTimeStamp expiry) {
    if (!credential) return SEC_E_INTERNAL_ERROR;
    const PackageEntry* entry = FindPackage(package);
    if (!entry) return SEC_E_SECPKG_NOT_FOUND;
    // The range check relies on inbound, outbound and both being the consecutive values 1, 2 and
    // 3.
    if (credentialUse < SECPKG_CRED_INBOUND || credentialUse > SECPKG_CRED_BOTH) return SEC_E_UNSUPPORTED_FUNCTION;
    auto cred = std::make_shared<Credential>();
    SECURITY_STATUS status;
    bool opaque = false;
    {
        auto& t = Objects();
        std::lock_guard<std::mutex> g(t.lock);
        // Decided by the address alone, without reading through authData, whose layout is not
        // known yet. The lock is dropped before the library is called, so the caller must keep the
        // identity alive until this function returns.
        opaque = authData && t.identities.count(authData);
    }
    if (opaque) {
        const auto* id = static_cast<const OpaqueIdentity*>(authData);
        status = Acquire(*entry, credentialUse, &id->user, &id->domain, &id->password, *cred);
    } else if (authData) {
        const auto* id = static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(authData);
        // Only UTF-16 identities are read; one with the ANSI flag is refused.
        if (id->Flags != SEC_WINNT_AUTH_IDENTITY_UNICODE) return SEC_E_UNSUPPORTED_FUNCTION;
        auto text = [](const USHORT* p, ULONG n) {
            // The lengths count characters and the texts need no terminator. A null pointer
            // becomes an empty text, so an identity without a user still reaches Acquire as a
            // named user with an empty name.
            return p ? std::u16string(reinterpret_cast<const char16_t*>(p), n) : std::u16string();
        };
        const std::u16string user = text(id->User, id->UserLength), domain = text(id->Domain, id->DomainLength);
        std::u16string password = text(id->Password, id->PasswordLength);
        status = Acquire(*entry, credentialUse, &user, &domain, &password, *cred);
        std::fill(password.begin(), password.end(), u'\0');
    } else {
        status = Acquire(*entry, credentialUse, nullptr, nullptr, nullptr, *cred);
    }
    // No handle exists yet, so on failure the shared pointer releases whatever was acquired.
    if (status != SEC_E_OK) return status;
    auto& t = Objects();
    std::lock_guard<std::mutex> g(t.lock);
    const ULONG_PTR id = t.next++;
    t.credentials[id] = std::move(cred);
    *credential = {id, kCredentialTag};
    // The largest signed 64-bit value: the credential reports no end.
    if (expiry) expiry->QuadPart = 0x7FFFFFFFFFFFFFFF;
    return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential) {
    if (!credential || credential->dwUpper != kCredentialTag) return SEC_E_INVALID_HANDLE;
    // Declared before the guard, so it is destroyed after the table is unlocked and the library's
    // release does not run under that lock. Contexts that still use the credential keep it alive.
    std::shared_ptr<Credential> gone;
    auto& t = Objects();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.credentials.find(credential->dwLower);
    if (it == t.credentials.end()) return SEC_E_INVALID_HANDLE;
    gone = std::move(it->second);
    t.credentials.erase(it);
    return SEC_E_OK;
}

SECURITY_STATUS AcceptSecurityContext(PCredHandle credential, PCtxtHandle context, PSecBufferDesc input,
                                      ULONG contextReq, ULONG targetDataRep, PCtxtHandle newContext,
                                      PSecBufferDesc output, ULONG* contextAttr, PTimeStamp expiry) {
    PSecBuffer in = FindBuffer(input, SECBUFFER_TOKEN);
    if (!in) return SEC_E_INVALID_TOKEN;
    // A view of the caller's buffer, not a copy. A null pointer gives an empty view whatever
    // length it claims.
    const TokenBytes bytes(static_cast<const std::uint8_t*>(in->pvBuffer), in->pvBuffer ? in->cbBuffer : 0);
    // The lambda runs inside RunStep with the context locked, so it may change the context freely.
    return RunStep(credential, context, newContext, output, true, [&](Context& ctx) {
        StepResult result;
        if (ctx.steps == 0) {
            // A first token that is an NTLM message goes to the NTLM mechanism itself, as Windows's
            // Negotiate package continues such a client in NTLM.
            ctx.bareNtlm = ctx.credential->package->mech == &kNtlmOid ||
                           (ctx.credential->offersBareNtlm && IsBareNtlm(bytes));
            if (!BeginHelperHandshake(ctx.helper)) {
                result.failed = SEC_E_INTERNAL_ERROR;
                return result;
            }
        } else if (!ctx.helper.helper) {
            // Over: a finished exchange takes no more tokens, one whose helper failed is lost.
            if (!ctx.complete) result.failed = SEC_E_INTERNAL_ERROR;
            return result;
        }
        // The names are read from each token before the helper sees it. A NEGOTIATE message has
        // none, so that step runs with an empty user file; the later AUTHENTICATE message names
        // the account whose line the helper gets.
        const std::optional<TokenBytes> message = NtlmMessageOf(bytes);
        const std::optional<NtlmNames> names = message ? AuthenticateNames(*message) : std::nullopt;
        wire::Request request;
        request.bareNtlm = ctx.bareNtlm;
        request.userFile = UserFileFor(names);
        request.token.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        wire::Reply reply;
        if (!HelperStep(ctx.helper, request, reply)) {
            EndHelperHandshake(ctx.helper, false);
            result.failed = SEC_E_INTERNAL_ERROR;  // the helper failed: this exchange is lost
            return result;
        }
        std::fill(request.userFile.begin(), request.userFile.end(), '\0');
        // From here on the step reports the library's own verdict, which RunStep turns into a
        // status.
        result.major = reply.major;
        result.token = std::move(reply.token);
        // The handshake goes on only while the library wants another token; success and failure
        // both end it.
        if (reply.major != GSS_S_CONTINUE_NEEDED) EndHelperHandshake(ctx.helper, false);
        if (result.major == GSS_S_COMPLETE) {
            OM_uint32 minor = 0;
            // The context was completed in the helper. Importing its exported form gives this
            // process the keys for signing and sealing.
            gss_buffer_desc exported{reply.exported.size(), reply.exported.data()};
            // The account is checked first, and the import is skipped when it is unknown. Either
            // failure comes out as SEC_E_LOGON_DENIED on a later step, and the account is stored
            // only when both succeed.
            const auto account = VerifiedAccount(reply.clientName, names);
            if (!account || GSS_ERROR(gss_import_sec_context(&minor, &exported, &ctx.ctx))) {
                result.major = GSS_S_FAILURE;  // who was verified is not known: no logon
            } else {
                ctx.verified = *account;
            }
        }
        // Written for refused exchanges too, but not when a step returned early above.
        if (contextAttr) *contextAttr = AcceptFlags(reply.flags, contextReq);
        return result;
    });
}

SECURITY_STATUS InitializeSecurityContextW(PCredHandle credential, PCtxtHandle context, const char16_t* targetName,
                                           ULONG contextReq, ULONG reserved1, ULONG targetDataRep, PSecBufferDesc input,
                                           ULONG reserved2, PCtxtHandle newContext, PSecBufferDesc output,
                                           ULONG* contextAttr, PTimeStamp expiry) {
    // Null on a client's first call, which has no token to answer yet; the library then gets an
    // empty one.
    PSecBuffer in = FindBuffer(input, SECBUFFER_TOKEN);
    return RunStep(credential, context, newContext, output, false, [&](Context& ctx) {
        OM_uint32 minor = 0, flags = 0;
        gss_buffer_desc token{0, nullptr};
        std::string target = "host@localhost";
        if (targetName && *targetName) {
            target = Utf8(targetName, std::char_traits<char16_t>::length(targetName));
            // Turns an SPN into GSSAPI's service@host form: "HTTP/server" becomes "HTTP@server".
            // Only the first slash is replaced.
            if (auto slash = target.find('/'); slash != std::string::npos) target[slash] = '@';
        }
        gss_buffer_desc nameBuffer{target.size(), target.data()};
        gss_name_t name = GSS_C_NO_NAME;
        gss_import_name(&minor, &nameBuffer, GSS_C_NT_HOSTBASED_SERVICE, &name);
        gss_buffer_desc inToken{in ? in->cbBuffer : 0, in ? in->pvBuffer : nullptr};
        // Held until the lambda returns. It is taken inside the context's lock, so nothing holding
        // it may wait for a context.
        std::lock_guard<std::mutex> g(LibraryLock());
        // The library creates ctx.ctx on the first step and continues the same context on later
        // ones.
        const OM_uint32 major = gss_init_sec_context(
            &minor, ctx.credential->cred, &ctx.ctx, name, ctx.credential->package->mech, InitiateFlags(contextReq), 0,
            GSS_C_NO_CHANNEL_BINDINGS, &inToken, nullptr, &token, &flags, nullptr);
        gss_release_name(&minor, &name);
        StepResult result;
        result.major = major;
        // The token's memory belongs to the library, so it is copied out before the release below.
        if (token.length) result.token.assign(static_cast<const char*>(token.value), token.length);
        gss_release_buffer(&minor, &token);
        if (contextAttr) {
            *contextAttr = 0;
            if (flags & GSS_C_CONF_FLAG) *contextAttr |= ISC_RET_CONFIDENTIALITY;
            if (flags & GSS_C_INTEG_FLAG) *contextAttr |= ISC_RET_INTEGRITY;
        }
        return result;
    });
}

// The exchanges here need no completing call, so this just checks that the handle is live.
SECURITY_STATUS CompleteAuthToken(PCtxtHandle context, PSecBufferDesc token) {
    return FindContext(context) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context) {
    if (!context || context->dwUpper != kContextTag) return SEC_E_INVALID_HANDLE;
    // Destroyed after the table's guard, so ending the helper's handshake and deleting the
    // library's context happen without the table locked. A step still running on another thread
    // holds its own reference and finishes first.
    std::shared_ptr<Context> gone;
    auto& t = Objects();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.contexts.find(context->dwLower);
    if (it == t.contexts.end()) return SEC_E_INVALID_HANDLE;
    gone = std::move(it->second);
    t.contexts.erase(it);
    return SEC_E_OK;
}

SECURITY_STATUS ApplyControlToken(PCtxtHandle context, PSecBufferDesc input) { return SEC_E_UNSUPPORTED_FUNCTION; }

SECURITY_STATUS QueryContextAttributesW(PCtxtHandle context, ULONG attribute, void* buffer) {
    auto ctx = FindContext(context);
    if (!ctx) return SEC_E_INVALID_HANDLE;
    if (!buffer) return SEC_E_INTERNAL_ERROR;
    std::lock_guard<std::mutex> g(ctx->lock);
    switch (attribute) {
        case SECPKG_ATTR_SIZES: {
            // Available before the exchange is complete. The last value tells callers how large a
            // token buffer EncryptMessage needs.
            auto* sizes = static_cast<SecPkgContext_Sizes*>(buffer);
            *sizes = {ctx->credential->package->maxToken, kSignatureSize, 0, kSignatureSize};
            return SEC_E_OK;
        }
        case SECPKG_ATTR_NAMES: {
            std::u16string name;
            if (!ClientName(*ctx, name)) return SEC_E_INVALID_HANDLE;
            // The extra zeroed unit is the terminator. The caller owns the copy and frees it with
            // FreeContextBuffer.
            auto* copy = static_cast<char16_t*>(std::calloc(name.size() + 1, sizeof(char16_t)));
            if (!copy) return SEC_E_INSUFFICIENT_MEMORY;
            std::memcpy(copy, name.data(), name.size() * sizeof(char16_t));
            static_cast<SecPkgContext_NamesW*>(buffer)->sUserName = copy;
            return SEC_E_OK;
        }
        case SECPKG_ATTR_NEGOTIATION_INFO: {
            auto* info = static_cast<SecPkgContext_NegotiationInfoW*>(buffer);
            *info = {nullptr, ctx->complete ? SECPKG_NEGOTIATION_COMPLETE : SECPKG_NEGOTIATION_IN_PROGRESS};
            gss_OID mech = GSS_C_NO_OID;
            OM_uint32 minor = 0;
            // Without a library context, as on an accepting side before its exchange completes,
            // PackageInfo stays null and the call still succeeds.
            if (ctx->ctx != GSS_C_NO_CONTEXT &&
                !GSS_ERROR(gss_inquire_context(&minor, ctx->ctx, nullptr, nullptr, nullptr, &mech, nullptr, nullptr,
                                               nullptr)) &&
                mech) {
                // The library returns its own OID object, so the match is made on length and bytes
                // and not on the address.
                for (const auto& p : kPackages)
                    if (p.mech->length == mech->length &&
                        std::memcmp(p.mech->elements, mech->elements, mech->length) == 0)
                        info->PackageInfo = NewPackageInfo(p);
            }
            return SEC_E_OK;
        }
        default: return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

SECURITY_STATUS QuerySecurityContextToken(PCtxtHandle context, HANDLE* token) {
    if (!token) return SEC_E_INTERNAL_ERROR;
    *token = nullptr;
    auto ctx = FindContext(context);
    if (!ctx) return SEC_E_INVALID_HANDLE;
    std::u16string name;
    {
        // The name is copied out and the lock dropped before the logon token is made.
        std::lock_guard<std::mutex> g(ctx->lock);
        if (!ctx->accepting) return SEC_E_NO_IMPERSONATION;
        if (!ClientName(*ctx, name)) return SEC_E_INVALID_HANDLE;
    }
    if (pal::security::CreateNetworkLogonToken(name, *token) != 0) return SEC_E_INTERNAL_ERROR;
    return SEC_E_OK;
}

// Protects a message in place: the signature goes into the token buffer and sealed data overwrites
// the plain data, so the peer needs both. sequenceNumber is not read.
SECURITY_STATUS EncryptMessage(PCtxtHandle context, ULONG qop, PSecBufferDesc message, ULONG sequenceNumber) {
    auto ctx = FindContext(context);
    if (!ctx) return SEC_E_INVALID_HANDLE;
    PSecBuffer token = FindBuffer(message, SECBUFFER_TOKEN), data = FindBuffer(message, SECBUFFER_DATA);
    if (!token || !data || token->cbBuffer < kSignatureSize || (data->cbBuffer && !data->pvBuffer))
        return SEC_E_BUFFER_TOO_SMALL;
    if (qop != 0 && qop != SECQOP_WRAP_NO_ENCRYPT) return SEC_E_UNSUPPORTED_FUNCTION;
    std::lock_guard<std::mutex> g(ctx->lock);
    if (!ctx->complete) return SEC_E_INVALID_HANDLE;
    OM_uint32 minor = 0;
    gss_buffer_desc plain{data->cbBuffer, data->pvBuffer}, out{0, nullptr};
    SECURITY_STATUS status = SEC_E_OK;
    // Read-only data cannot be overwritten, so it is signed even when the caller asked for
    // sealing.
    if (qop == SECQOP_WRAP_NO_ENCRYPT || (data->BufferType & SECBUFFER_READONLY)) {
        // Signed only: the signature goes into the token, the data stays as it is.
        if (GSS_ERROR(gss_get_mic(&minor, ctx->ctx, GSS_C_QOP_DEFAULT, &plain, &out))) return SEC_E_INTERNAL_ERROR;
        // Checked before the copy, which takes exactly this many bytes from the library's buffer.
        if (out.length != kSignatureSize)
            status = SEC_E_INTERNAL_ERROR;
        else
            std::memcpy(token->pvBuffer, out.value, kSignatureSize);
    } else {
        int sealed = 0;
        if (GSS_ERROR(gss_wrap(&minor, ctx->ctx, 1, GSS_C_QOP_DEFAULT, &plain, &sealed, &out)))
            return SEC_E_INTERNAL_ERROR;
        // The sealed data must be as long as the plain data for it to fit in place. 100 bytes wrap
        // to 116: the first 16 go to the token and the other 100 back over the data.
        if (out.length != kSignatureSize + data->cbBuffer) {
            status = SEC_E_INTERNAL_ERROR;
        } else {
            std::memcpy(token->pvBuffer, out.value, kSignatureSize);
            if (data->cbBuffer)
                std::memcpy(data->pvBuffer, static_cast<unsigned char*>(out.value) + kSignatureSize, data->cbBuffer);
        }
    }
    if (status == SEC_E_OK) {
        token->cbBuffer = kSignatureSize;
        // No padding is used, and a zero length tells the caller to send none.
        if (PSecBuffer padding = FindBuffer(message, SECBUFFER_PADDING)) padding->cbBuffer = 0;
    }
    gss_release_buffer(&minor, &out);
    return status;
}

// Accepts two layouts: one stream buffer with signature and data together, or separate token and
// data buffers. Both need a data buffer, which for a stream receives the position of the plain
// text.
SECURITY_STATUS DecryptMessage(PCtxtHandle context, PSecBufferDesc message, ULONG sequenceNumber, ULONG* qop) {
    auto ctx = FindContext(context);
    if (!ctx) return SEC_E_INVALID_HANDLE;
    PSecBuffer stream = FindBuffer(message, SECBUFFER_STREAM), token = FindBuffer(message, SECBUFFER_TOKEN),
               data = FindBuffer(message, SECBUFFER_DATA);
    if (!data) return SEC_E_INVALID_TOKEN;
    // Both layouts become one contiguous copy, the form gss_unwrap takes.
    std::vector<unsigned char> wire = stream ? Concatenate(stream, nullptr) : Concatenate(token, data);
    if (wire.size() < kSignatureSize) return SEC_E_INVALID_TOKEN;
    std::lock_guard<std::mutex> g(ctx->lock);
    if (!ctx->complete) return SEC_E_INVALID_HANDLE;
    OM_uint32 minor = 0;
    // The counterpart of the signed-only branch in EncryptMessage; the data is left as it is.
    if (!stream && (data->BufferType & SECBUFFER_READONLY)) {
        // A signed message: the data is plain and only its signature is checked.
        gss_buffer_desc message{data->cbBuffer, data->pvBuffer}, mic{token->cbBuffer, token->pvBuffer};
        if (GSS_ERROR(gss_verify_mic(&minor, ctx->ctx, &message, &mic, nullptr))) return SEC_E_MESSAGE_ALTERED;
        if (qop) *qop = SECQOP_WRAP_NO_ENCRYPT;
        return SEC_E_OK;
    }
    gss_buffer_desc in{wire.size(), wire.data()}, plain{0, nullptr};
    int sealed = 0;
    const OM_uint32 major = gss_unwrap(&minor, ctx->ctx, &in, &plain, &sealed, nullptr);
    if (GSS_ERROR(major)) return SEC_E_MESSAGE_ALTERED;
    SECURITY_STATUS status = SEC_E_OK;
    // The plain text must be exactly the message without its signature, 100 bytes from 116, or
    // copying it back could overrun the caller's buffer.
    if (plain.length != wire.size() - kSignatureSize) {
        status = SEC_E_INTERNAL_ERROR;
    } else if (stream) {
        // The data buffer points at the message inside the stream buffer.
        auto* at = static_cast<unsigned char*>(stream->pvBuffer) + kSignatureSize;
        if (plain.length) std::memcpy(at, plain.value, plain.length);
        data->pvBuffer = at;
        data->cbBuffer = static_cast<ULONG>(plain.length);
        data->BufferType = SECBUFFER_DATA;
    } else if (plain.length) {
        std::memcpy(data->pvBuffer, plain.value, plain.length);
    }
    gss_release_buffer(&minor, &plain);
    // Tells the caller whether the peer sealed the message or only signed it.
    if (qop) *qop = sealed ? 0 : SECQOP_WRAP_NO_ENCRYPT;
    return status;
}

SECURITY_STATUS SspiEncodeStringsAsAuthIdentity(const char16_t* user, const char16_t* domain, const char16_t* password,
                                                PSEC_WINNT_AUTH_IDENTITY_OPAQUE* identity) {
    if (!identity) return SEC_E_INTERNAL_ERROR;
    // The texts are copied, so the caller's strings may go away after the call. Null is stored as
    // an empty text.
    auto* id = new OpaqueIdentity{user ? user : u"", domain ? domain : u"", password ? password : u""};
    auto& t = Objects();
    std::lock_guard<std::mutex> g(t.lock);
    t.identities.insert(id);
    *identity = id;
    return SEC_E_OK;
}

void SspiFreeAuthIdentity(PSEC_WINNT_AUTH_IDENTITY_OPAQUE identity) {
    if (!identity) return;
    {
        auto& t = Objects();
        std::lock_guard<std::mutex> g(t.lock);
        // A pointer that is not registered, or was freed before, is ignored. Removing it first
        // means that of two concurrent calls only one goes on to delete.
        if (!t.identities.erase(identity)) return;
    }
    delete static_cast<OpaqueIdentity*>(identity);
}
