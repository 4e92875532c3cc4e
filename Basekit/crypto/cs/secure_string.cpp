#include "Basekit/crypto/cs/secure_string.h"

#include <vector>

#include <boost/make_shared.hpp>

#include <ntsecapi.h>

#include "Basekit/crypto/cs/late_load.h"
#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/win_sys_exc.h"

namespace cs {

BSTR::BSTR(const std::u16string& text) : length_(text.size()) {
    const std::size_t characters = text.size() - text.size() % 16 + 16;
    std::vector<char16_t> buffer(characters, u'\0');
    std::copy(text.begin(), text.end(), buffer.begin());
    data_ = SysAllocStringLen(buffer.data(), static_cast<UINT>(characters));
    std::fill(buffer.begin(), buffer.end(), u'\0');
    if (!data_) throw exc::runtime_exc_t("Failed to allocate system string.");
    size_ = characters * sizeof(char16_t);
}

BSTR::~BSTR() {
    if (data_) {
        volatile char16_t* p = data_;
        for (std::size_t i = 0; i < size_ / sizeof(char16_t); ++i) p[i] = 0;
        SysFreeString(data_);
    }
}

boost::shared_ptr<SecureString> SecureString::Create(const std::u16string& text) {
    auto s = boost::make_shared<SecureString>(boost::make_shared<BSTR>(text));
    s->ProtectMemory();
    return s;
}

std::u16string SecureString::GetText() {
    UnprotectMemory();
    const char16_t* data = buffer_->Data();
    std::u16string text;
    for (std::size_t i = 0; i < buffer_->Length() && data[i] != u'\0'; ++i) text.push_back(data[i]);
    ProtectMemory();
    return text;
}

void SecureString::ProtectMemory() {
    if (buffer_->Length() == 0 || buffer_->IsProtected()) return;
    auto encrypt = RtlEncryptMemoryFunction().As<NTSTATUS(PVOID, ULONG, ULONG)>();
    const NTSTATUS status = encrypt(buffer_->Data(), static_cast<ULONG>(buffer_->SizeInBytes()),
                                    RTL_ENCRYPT_OPTION_SAME_PROCESS);
    if (status < 0) throw exc::win_sys_exc_t("Failed to protect string memory.", NtStatusToWinError(status));
    buffer_->SetProtected(true);
}

void SecureString::UnprotectMemory() {
    if (buffer_->Length() == 0 || !buffer_->IsProtected()) return;
    auto decrypt = RtlDecryptMemoryFunction().As<NTSTATUS(PVOID, ULONG, ULONG)>();
    const NTSTATUS status = decrypt(buffer_->Data(), static_cast<ULONG>(buffer_->SizeInBytes()),
                                    RTL_ENCRYPT_OPTION_SAME_PROCESS);
    if (status < 0) throw exc::win_sys_exc_t("Failed to unprotect string memory.", NtStatusToWinError(status));
    buffer_->SetProtected(false);
}

}  // namespace cs
