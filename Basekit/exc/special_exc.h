#pragma once
// Exceptions that name particular failures: a method that is not implemented,
// a failure that records the call stack, an internal error that logs itself, a
// locked file with the processes that hold it, an error reported by a peer, a
// file that already exists. (The two failures of the singleton manager are
// util::CSingletonIsNotInitializedExc and util::CSingletonManagerIsNotInitializedExc
// in Basekit/ctx/singleton_exc.h.)
#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

#include "Basekit/exc/stack_capture.h"
#include "Basekit/runtime/exc_base.h"
#include "Basekit/runtime/format.h"

namespace exc {

// "Method %1 is not implemented." / "Method %1::%2 is not implemented."
// Copies (clone, rethrow) are plain exc_base_t.
class CNotImplExc : public exc_base_t {
public:
    explicit CNotImplExc(const std::string& method);
    CNotImplExc(const std::string& className, const std::string& method);
    CNotImplExc(const CNotImplExc&) = default;
};

// The formatted message, then the call stack as trace entries. The checked
// numeric casts raise it with "Unable to cast value from [%1] to [%2]. Value: [%3]".
class CRuntimeExcWithStack : public exc_base_t {
public:
    template <std::integral V>
    CRuntimeExcWithStack(const std::string& pattern, const char* a1, const char* a2, V a3)
        : exc_base_t(util::FormatKeepError(pattern, a1, a2, a3)) {
        add_stack(*this);
    }
    CRuntimeExcWithStack(const CRuntimeExcWithStack&) = default;

    boost::shared_ptr<exc_base_t> clone() const override;
    [[noreturn]] void rethrow() const override;
};

// The name the run-time type information of Windows gives an arithmetic type,
// as the failure texts name types. Integers other than the character types go
// by their size and sign, as the 64-bit Windows compiler names them: a 64-bit
// integer is "__int64" or "unsigned __int64" whichever of long and long long
// it is here.
template <class T>
requires std::is_arithmetic_v<T>
constexpr const char* RuntimeTypeName() noexcept {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>)
        return "bool";
    else if constexpr (std::is_same_v<U, char>)
        return "char";
    else if constexpr (std::is_same_v<U, signed char>)
        return "signed char";
    else if constexpr (std::is_same_v<U, unsigned char>)
        return "unsigned char";
    else if constexpr (std::is_same_v<U, wchar_t>)
        return "wchar_t";
    else if constexpr (std::is_same_v<U, char8_t>)
        return "char8_t";
    else if constexpr (std::is_same_v<U, char16_t>)
        return "char16_t";
    else if constexpr (std::is_same_v<U, char32_t>)
        return "char32_t";
    else if constexpr (std::is_same_v<U, float>)
        return "float";
    else if constexpr (std::is_same_v<U, double>)
        return "double";
    else if constexpr (std::is_same_v<U, long double>)
        return "long double";
    else if constexpr (sizeof(U) == 2)
        return std::is_signed_v<U> ? "short" : "unsigned short";
    else if constexpr (sizeof(U) == 4)
        return std::is_signed_v<U> ? "int" : "unsigned int";
    else {
        static_assert(sizeof(U) == 8, "an integer type Windows does not name");
        return std::is_signed_v<U> ? "__int64" : "unsigned __int64";
    }
}

// The failure of a checked cast of `value` from From to To:
// "Unable to cast value from [From] to [To]. Value: [value]" with the stack.
template <class From, class To>
requires std::integral<From> && std::is_arithmetic_v<To> CRuntimeExcWithStack CastError(From value) {
    return CRuntimeExcWithStack("Unable to cast value from [%1] to [%2]. Value: [%3]", RuntimeTypeName<From>(),
                                RuntimeTypeName<To>(), value);
}

// The message, the trace entry "[KorvoInternalError]" and the call stack; a new
// one (not a copy) writes itself as an error on the default log section.
class CKorvoInternalError : public exc_base_t {
public:
    explicit CKorvoInternalError(const std::string& message);
    CKorvoInternalError(const CKorvoInternalError&) = default;

    boost::shared_ptr<exc_base_t> clone() const override;
    [[noreturn]] void rethrow() const override;
};

// "File [%1] is locked." followed, when the lookup names any, by a line feed
// and the processes that hold the file. Rethrown copies are plain exc_base_t.
class file_locked_exc_t : public exc_base_t {
public:
    explicit file_locked_exc_t(const std::string& path);
    file_locked_exc_t(const file_locked_exc_t&) = default;

    boost::shared_ptr<exc_base_t> clone() const override;
    const std::string& path() const { return path_; }

private:
    std::string path_;  // UTF-8
};

// An error text reported by the peer, with an optional code (0 otherwise).
class CRemoteExc : public exc_base_t {
public:
    explicit CRemoteExc(const std::string& message) : exc_base_t(message) {}
    CRemoteExc(const std::string& message, std::int32_t code) : exc_base_t(message), code_(code) {}
    CRemoteExc(const CRemoteExc&) = default;

    boost::shared_ptr<exc_base_t> clone() const override;
    std::int32_t code() const { return code_; }

private:
    std::int32_t code_ = 0;
};

// "File already exists: [%1]".
class CAlreadyExistsExc : public exc_base_t {
public:
    explicit CAlreadyExistsExc(const std::string& path);
    CAlreadyExistsExc(const CAlreadyExistsExc&) = default;

    boost::shared_ptr<exc_base_t> clone() const override;
    const std::string& path() const { return path_; }

private:
    std::string path_;  // UTF-8
};

}  // namespace exc
