#pragma once
// win::CCredentials: the user and password of a share context.
#include <string>

namespace win {

// Immutable once made. The user text is domain + "\" + user (it begins with
// "\" for an empty domain). The password is a secret: it is passed to the
// system's calls and never written to a log or an exception text.
class CCredentials {
public:
    CCredentials(std::u16string user, std::u16string password)
        : user_(std::move(user)), password_(std::move(password)) {}

    const std::u16string& user() const noexcept { return user_; }
    const std::u16string& password() const noexcept { return password_; }

private:
    const std::u16string user_;
    const std::u16string password_;
};

}  // namespace win
