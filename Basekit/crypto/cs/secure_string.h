#pragma once
// Passwords kept encrypted in memory (RtlEncryptMemory, same process) and
// decrypted only for the moment they are read, in an OLE system string whose
// size is rounded up to whole 32-byte units.
#include <cstddef>
#include <string>

#include <boost/shared_ptr.hpp>

#include <oleauto.h>

namespace cs {

class BSTR {
public:
    // (n - n % 16 + 16) characters: the text, then zero characters.
    explicit BSTR(const std::u16string& text);
    ~BSTR();
    BSTR(const BSTR&) = delete;
    BSTR& operator=(const BSTR&) = delete;

    ::BSTR Data() const { return data_; }
    std::size_t SizeInBytes() const { return size_; }
    std::size_t Length() const { return length_; }
    bool IsProtected() const { return protected_; }
    void SetProtected(bool value) { protected_ = value; }

private:
    ::BSTR data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t length_ = 0;
    bool protected_ = false;
};

// Not for two threads at once: reading decrypts and encrypts the buffer again.
class SecureString {
public:
    // Protected at once.
    static boost::shared_ptr<SecureString> Create(const std::u16string& text);
    // Over a buffer as it is, protected or not.
    explicit SecureString(boost::shared_ptr<BSTR> buffer) : buffer_(std::move(buffer)) {}

    // The text up to its first zero character.
    std::u16string GetText();
    // exc::win_sys_exc_t "Failed to protect string memory." / "Failed to unprotect string memory."
    // (or the late loading's text); an empty text is never encrypted.
    void ProtectMemory();
    void UnprotectMemory();

    const boost::shared_ptr<BSTR>& Buffer() const { return buffer_; }

private:
    boost::shared_ptr<BSTR> buffer_;
};

}  // namespace cs
