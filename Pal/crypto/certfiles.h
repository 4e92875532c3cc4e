#pragma once
// The files of a certificate store folder, as the store writes and reads them:
//   index            one thumbprint a line (40 lower-case hexadecimal digits), in the order of adding
//   <thumbprint>.cer the certificate's DER bytes
//   <thumbprint>.prp its properties, one "name=value" a line:
//                      friendlyname=<UTF-16LE bytes in hexadecimal>
//                      key=<container: 32 lower-case hexadecimal digits>
//                      keyset=machine | user
//                      exportable=1 | 0
//   .lock            taken by writers (exclusive) and readers (shared)
// Readers take what they understand and skip the rest: a line that is not
// well formed, a repeated thumbprint, an unknown property.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pal::crypto::certfiles {

struct Properties {
    std::optional<std::u16string> friendlyName;
    std::string keyContainer;  // empty: no private key
    bool machineKeySet = true;
    bool keyExportable = false;
};

bool IsThumbprint(std::string_view text);
bool IsContainerName(std::string_view text);

std::vector<std::string> ParseIndex(std::string_view text);
std::string WriteIndex(const std::vector<std::string>& thumbprints);

Properties ParseProperties(std::string_view text);
std::string WriteProperties(const Properties& properties);

}  // namespace pal::crypto::certfiles
