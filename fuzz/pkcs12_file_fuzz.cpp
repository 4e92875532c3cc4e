// Certificate files of the certificate storage from any bytes: the friendly
// name reader of PKCS #12 bundles, and the two file readers over a file of
// those bytes. Every input ends in a text or in the readers' own error.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "KorvoViDuzavivededSvc/CertStorage/store_ops.h"
#include "Pal/hostroot/hostroot.h"
#include "fuzz/fuzz_support.h"

namespace {

// A private host root holding the file the readers read, made once per run.
const std::string g_file = [] {
    fuzz::PrivateHostRoot("pkcs12-file-fuzz");
    const std::string folder = pal::hostroot::Drive('C');
    ::mkdir(folder.c_str(), 0755);
    return folder + "/cert.bin";
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    certstorage::GetPkcs12FriendlyName(bytes);
    std::ofstream(g_file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    fuzz::Expecting([] {
        if (certstorage::ReadCertificateFile("C:\\cert.bin").empty()) std::abort();
    });
    fuzz::Expecting([] { certstorage::ReadCertificateTextFile("C:\\cert.bin"); });
    return 0;
}
