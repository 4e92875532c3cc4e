#include "Basekit/crypto/win/crypto_api_exc.h"

namespace crypto::win {

boost::shared_ptr<exc::exc_base_t> CCryptoApiExc::clone() const {
    return boost::shared_ptr<exc::exc_base_t>(new CCryptoApiExc(*this));
}

void CCryptoApiExc::rethrow() const { throw *this; }

}  // namespace crypto::win
