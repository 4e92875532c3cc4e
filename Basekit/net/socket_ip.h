#pragma once
// The system's TCP socket over Winsock: dual-stack or IPv4 sockets as the
// network policy allows, binding to the first free port of a range with an
// optional long retry, accepting, whole-buffer reads and writes under a wait
// limit, single non-blocking reads and writes, and an optional link crypter.
//
//   api::CSocketIP listener;
//   std::uint16_t port = 0;
//   listener.Bind(6163, 6163, port, true, true, false, nullptr);
//   listener.Listen();
//   boost::shared_ptr<api::CSocketIP> connection = listener.Accept();
//   connection->Read(buffer, 16);
#include <cstdint>
#include <functional>
#include <string>

#include <boost/shared_ptr.hpp>

#include <winsock2.h>

#include "Basekit/crypto/keyset/key_set.h"
#include "Basekit/io/devices/io_dev.h"
#include "Basekit/net/net_policy.h"
#include "Basekit/runtime/array.h"

namespace win {
class win_event_t;
}

namespace io {

// Non-blocking byte devices.
class INonBlockingIoDev {
public:
    virtual ~INonBlockingIoDev() = default;
    // A blocking read of exactly `size` bytes.
    virtual std::int64_t Read(void* buffer, std::uint64_t size) = 0;
    // A blocking write of `size` bytes.
    virtual std::int64_t Write(const void* data, std::uint64_t size) = 0;
    // At most one receive; false when it would block.
    virtual bool NonBlockingRead(void* buffer, std::uint64_t size, std::int64_t& done) = 0;
    // At most one send; false when it would block.
    virtual bool NonBlockingWrite(const void* data, std::uint64_t size, std::int64_t& done) = 0;
};

using byte_array_ptr = boost::shared_ptr<cnt::array_t<std::uint8_t>>;

// Encrypts everything one connection carries: reads and writes plain bytes
// and moves the wire form through the device below it.
class ITrafficCrypter : public INonBlockingIoDev {
public:
    // The bytes that would go on the wire for these plain bytes.
    virtual byte_array_ptr Encrypt(const void* data, std::uint64_t n) = 0;
};
using traffic_crypter_ptr = boost::shared_ptr<ITrafficCrypter>;

// A certificate and its private key in PEM form.
using pem_set_ptr = boost::shared_ptr<const std::string>;

}  // namespace io

namespace api {

// The waits of a socket, which tests replace so that nothing waits for real.
struct SSocketWaits {
    // Waits `ms` on the stop event, or sleeps when there is none: WAIT_OBJECT_0,
    // WAIT_TIMEOUT or WAIT_FAILED (with the last error).
    std::function<DWORD(HANDLE stop, DWORD ms)> wait;
    DWORD bindRetryMs = 10000;
    DWORD bindRetryCount = 120;
    // The pause of a blocking read whose receive would block.
    DWORD readPauseMs = 1000;
    // One second of the read and write wait limit.
    DWORD secondMs = 1000;
};
using socket_waits_ptr = boost::shared_ptr<const SSocketWaits>;
// Real waits with the default durations.
socket_waits_ptr DefaultSocketWaits();

// Makes the link crypters; the crypter modules install their part.
struct STrafficCrypterFactory {
    // A key-set crypter over the device.
    std::function<io::traffic_crypter_ptr(io::INonBlockingIoDev& device, const crypto::CKeySetPtr& keySet)> keySet;
    // A TLS crypter over the device, its server handshake done.
    std::function<io::traffic_crypter_ptr(io::INonBlockingIoDev& device, const io::pem_set_ptr& pemSet)> tls;
    // The SHA-1 fingerprint of the PEM set's certificate, upper-case hexadecimal.
    std::function<std::string(const io::pem_set_ptr& pemSet)> tlsId;
};
// Installs the filled members of `parts`; the others stay as they were.
void InstallTrafficCrypters(const STrafficCrypterFactory& parts);

class CSocketIP : public io::INonBlockingIoDev {
public:
    // A new unconnected TCP socket.
    explicit CSocketIP(socket_waits_ptr waits = DefaultSocketWaits());
    // Takes an existing socket.
    CSocketIP(SOCKET handle, bool connected, std::string peer, socket_waits_ptr waits = DefaultSocketWaits());
    ~CSocketIP() override;
    CSocketIP(const CSocketIP&) = delete;
    CSocketIP& operator=(const CSocketIP&) = delete;

    // Binds to the first port of [minPort, maxPort] that can be bound.
    void Bind(std::uint16_t minPort, std::uint16_t maxPort, std::uint16_t& boundPort, bool retry, bool reuseAddress,
              bool loopbackOnly, const boost::shared_ptr<win::win_event_t>& stop);
    void Listen();
    boost::shared_ptr<CSocketIP> Accept();

    std::int64_t Read(void* buffer, std::uint64_t size) override;
    std::int64_t Write(const void* data, std::uint64_t size) override;
    bool NonBlockingRead(void* buffer, std::uint64_t size, std::int64_t& done) override;
    bool NonBlockingWrite(const void* data, std::uint64_t size, std::int64_t& done) override;

    // FIONBIO: 1 non-blocking, 0 blocking.
    void Ioctl(std::uint32_t& argument);
    void EventSelect(HANDLE event, std::int32_t networkEvents);
    void EnableEncryption(const crypto::CKeySetPtr& keySet);
    void EnableTls(const io::pem_set_ptr& pemSet);
    // Throws win_sys_exc_t with the message and code when result is SOCKET_ERROR.
    void CheckResult(std::int32_t result, std::int32_t errorCode, const std::string& message);
    // Shuts the connection down (when connected and graceful) and closes the socket.
    void Close() noexcept;

    // Gives the handle up: nothing is closed by this object afterwards.
    SOCKET Detach() noexcept;
    SOCKET GetSocket() const noexcept { return socket_; }
    const std::string& GetPeer() const noexcept { return peer_; }
    bool IsIpv6() const noexcept { return ipv6_; }
    bool IsConnected() const noexcept { return connected_; }
    // Seconds each wait of Read and Write may take; 0 waits without limit.
    void SetTimeout(std::int32_t seconds) noexcept { timeout_ = seconds; }
    std::int32_t GetTimeout() const noexcept { return timeout_; }
    const io::traffic_crypter_ptr& GetCrypter() const noexcept { return crypter_; }
    void SetGracefulClose(bool on) noexcept { graceful_ = on; }

private:
    sockaddr_storage MakeBindAddress(std::uint16_t port, bool loopbackOnly, int& length) const;
    int RetryBind(const sockaddr_storage& address, int length, HANDLE stop);
    // Waits for the socket to be readable or writable within the time-out: the poll's result.
    int WaitReady(bool write);

    crypto::CKeySetPtr keySet_;
    io::pem_set_ptr pemSet_;
    io::traffic_crypter_ptr crypter_;
    std::string peer_ = "n/a";
    std::int32_t timeout_ = 0;
    SOCKET socket_ = INVALID_SOCKET;
    bool connected_ = false;
    bool graceful_ = true;
    io::net::SNetPerfEventFlags perf_;
    bool ipv6_ = false;
    socket_waits_ptr waits_;
};
using CSocketIPPtr = boost::shared_ptr<CSocketIP>;

// A plain device over a socket: exact reads and writes, through its crypter when it has one.
class CSocketIPDev : public io::io_dev_t {
public:
    explicit CSocketIPDev(CSocketIPPtr socket) : socket_(std::move(socket)) {}
    std::size_t Read(void* buffer, std::size_t size) override;
    std::size_t Write(const void* data, std::size_t size) override;

private:
    CSocketIPPtr socket_;
};

}  // namespace api
