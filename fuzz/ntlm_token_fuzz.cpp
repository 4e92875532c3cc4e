// An accepting side's input token read for its NTLM message and the names of
// an AUTHENTICATE message. Whatever the bytes, the reader stays inside them,
// and a message it finds lies within the token; names are valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Pal/sspi/ntlmtoken.h"
#include "Pal/textcodec/textcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pal::sspi::TokenBytes token(data, size);
    if (const auto message = pal::sspi::NtlmMessageOf(token)) {
        if (message->data() < data || message->data() + message->size() > data + size) std::abort();
        if (!pal::sspi::IsBareNtlm(*message)) std::abort();
        if (const auto names = pal::sspi::AuthenticateNames(*message)) {
            if (!pal::textcodec::IsUtf8(names->domain) || !pal::textcodec::IsUtf8(names->user)) std::abort();
        }
    }
    // The token taken as a message itself.
    static_cast<void>(pal::sspi::AuthenticateNames(token));
    return 0;
}
