// The reconnectable device over real TCP against an independent peer written
// in python from the wire tables, through a relay that breaks the link.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <openssl/evp.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/net/acks.h"
#include "Basekit/net/reconnect/reconnect_exc.h"
#include "Basekit/net/reconnect/reconnectable_dev.h"
#include "Basekit/net/socket_dev.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"
#include "tests/reconnect/test_attacher.h"
#include "tests/support/test_support.h"

namespace {

using alglib::reconnect::reconnectable_io_dev_t;

// Finalises the digest, so the context takes no further updates afterwards; the caller still has
// to free it. Each byte becomes two lower-case digits, high nibble first: 0xA7 gives "a7".
std::string Sha256Hex(EVP_MD_CTX* ctx) {
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < len; ++i) {
        text += hex[out[i] >> 4];
        text += hex[out[i] & 15];
    }
    return text;
}

// Splits each line at its first '=', so "a=b=c" maps "a" to "b=c". Lines without '=' are skipped,
// and a repeated key keeps its last value.
std::map<std::string, std::string> KeyValues(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::string Script() { return (std::filesystem::path(__FILE__).parent_path() / "reconnect_peer.py").string(); }

TEST(ReconnectableDevice, SurvivesTwentyFiveCutsWithFiftyMebibytesEachWay) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    constexpr std::uint64_t kTotal = 50 * kMiB;
    reconnect_testing::TestListener listener;
    const std::uint16_t relayPort = net_testing::FreePort();
    // Both tools need std::launch::async: a deferred task would not start before get(), and
    // First() below would wait forever for a connection.
    auto relay = std::async(std::launch::async, [&] {
        return korvo::test::RunTool("python3 " + Script() + " relay " + std::to_string(relayPort) + " " +
                                    std::to_string(listener.Port()) + " 25");
    });
    auto peer = std::async(std::launch::async, [&] {
        return korvo::test::RunTool("python3 " + Script() + " peer " + std::to_string(relayPort) + " 50 7");
    });

    auto ctx = reconnect_testing::EnabledContext(2000, 120000);
    auto dev = std::make_shared<reconnectable_io_dev_t>(listener.First(), listener.Attacher(ctx), ctx, "{test}",
                                                        reconnect_testing::NoSleep());
    std::string sentHash, receivedHash;
    // Writing on a thread of its own keeps both directions busy at once, so the cuts can hit
    // traffic either way.
    std::thread writer([&] {
        EVP_MD_CTX* sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
        std::vector<std::uint8_t> buffer(kMiB);
        // The fixed seed repeats the same bytes on every run. The top byte of the state is used
        // because the low bits of such a generator repeat after short periods.
        std::uint64_t state = 99;
        for (std::uint64_t done = 0; done < kTotal; done += kMiB) {
            for (auto& b : buffer) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                b = static_cast<std::uint8_t>(state >> 56);
            }
            EVP_DigestUpdate(sha, buffer.data(), buffer.size());
            // There is no loop for a remainder, so one Write has to take the whole buffer, even
            // across a cut.
            ASSERT_EQ(dev->Write(buffer.data(), buffer.size()), buffer.size());
        }
        sentHash = Sha256Hex(sha);
        EVP_MD_CTX_free(sha);
    });
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    std::vector<std::uint8_t> buffer(100000);
    std::uint64_t received = 0;
    while (received < kTotal) {
        // The cap stops the last read at the total: with full reads, 524 of them give 52,400,000
        // bytes and the next asks for only 28,800.
        const std::size_t n = dev->Read(buffer.data(), std::min<std::uint64_t>(buffer.size(), kTotal - received));
        EVP_DigestUpdate(sha, buffer.data(), n);
        received += n;
    }
    receivedHash = Sha256Hex(sha);
    EVP_MD_CTX_free(sha);
    // The join has to come before sentHash is read, and close() only after both directions are
    // finished.
    writer.join();
    dev->close();
    EXPECT_FALSE(dev->completion()->IsFailed()) << dev->completion()->GetErrorText();

    const auto out = KeyValues(peer.get());
    const auto cuts = KeyValues(relay.get());
    EXPECT_EQ(cuts.at("cuts"), "25");
    EXPECT_EQ(out.at("reattached"), "25") << "it reattaches every time";
    EXPECT_EQ(out.at("received_sha"), sentHash);
    EXPECT_EQ(out.at("sent_sha"), receivedHash);
    // Matching hashes alone could mean that the cuts fell in quiet moments; a nonzero count shows
    // that lost data really was sent again.
    EXPECT_NE(out.at("resent"), "0");
}

}  // namespace
