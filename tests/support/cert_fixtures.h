#pragma once
// Certificates for tests, made by outside tools: a key and a self-signed
// certificate with chosen validity dates by Python's cryptography package,
// PKCS #12 bundles by the openssl command line.
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace korvo::test {

struct CertFiles {
    std::string cert;  // PEM certificate
    std::string key;   // PEM private key (PKCS #8)
};

// "<dir>/<name>.crt" and "<dir>/<name>.key": an RSA (`bits`) or, with bits 0,
// a P-256 key; valid from now + notBeforeDays to now + notAfterDays.
inline CertFiles MakeCert(const std::string& dir, const std::string& name, int notBeforeDays = -1,
                          int notAfterDays = 30, int bits = 2048) {
    static const char* script = R"PY(
import sys, datetime
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa, ec
d, name, nb, na, bits = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
key = rsa.generate_private_key(public_exponent=65537, key_size=bits) if bits else ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime.now(datetime.timezone.utc)
subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now + datetime.timedelta(days=nb)).not_valid_after(now + datetime.timedelta(days=na))
        .sign(key, hashes.SHA256()))
open(d + "/" + name + ".crt", "wb").write(cert.public_bytes(serialization.Encoding.PEM))
open(d + "/" + name + ".key", "wb").write(key.private_bytes(serialization.Encoding.PEM,
    serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
)PY";
    RunTool("python3 -c '" + std::string(script) + "' '" + dir + "' '" + name + "' " + std::to_string(notBeforeDays) +
            " " + std::to_string(notAfterDays) + " " + std::to_string(bits));
    return {dir + "/" + name + ".crt", dir + "/" + name + ".key"};
}

// "<dir>/<name>.p12" from the files, without a password; `friendlyName` as
// the bundle's name when not empty; `keyOnly` leaves the certificate out.
inline std::string MakePkcs12(const CertFiles& files, const std::string& dir, const std::string& name,
                              const std::string& friendlyName = {}, bool keyOnly = false) {
    const std::string out = dir + "/" + name + ".p12";
    std::string command = "openssl pkcs12 -export -inkey '" + files.key + "' -out '" + out + "' -passout pass:";
    command += keyOnly ? " -nocerts" : " -in '" + files.cert + "'";
    if (!friendlyName.empty()) command += " -name '" + friendlyName + "'";
    RunTool(command);
    return out;
}

// The SHA-1 fingerprint as `openssl x509 -fingerprint -sha1` gives it, colons dropped, lower case.
inline std::string OpenSslThumbprint(const std::string& certPem) {
    std::string out = RunTool("openssl x509 -noout -fingerprint -sha1 -in '" + certPem + "'");
    std::string hex;
    for (char c : out.substr(out.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    return hex;
}

// The DER bytes of a PEM certificate file.
inline std::vector<unsigned char> DerOf(const std::string& certPem) {
    const std::string der = certPem + ".der";
    RunTool("openssl x509 -outform DER -in '" + certPem + "' -out '" + der + "'");
    std::ifstream in(der, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of a file.
inline std::vector<unsigned char> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace korvo::test
