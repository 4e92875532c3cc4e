#include "HostSim/fctdriver/port_server.h"

#include <algorithm>
#include <memory>

#include "HostSim/fctport/port_wire.h"
#include "Pal/hostroot/hostroot.h"

namespace hostsim::fct {

namespace {

// A connection to the driver's port: each request is a message for the driver.
class PortSession final : public FrameSession {
public:
    explicit PortSession(Driver& driver) : driver_(driver) {}

    bool Answer(std::string_view payload, std::string& reply) override {
        std::uint32_t capacity = 0;
        std::string_view message;
        // A peer that sends anything but a request is cut off.
        if (!wire::DecodePortRequest(payload, capacity, message)) return false;
        const std::int32_t hr = driver_.Exchange(message, std::min(capacity, wire::kMaxReplyCapacity), bytes_);
        reply = wire::EncodeReply(hr, bytes_);
        return true;
    }

private:
    Driver& driver_;
    std::string bytes_;  // the driver's reply, its buffer kept from one request to the next
};

// A connection to the filter manager: each request is a volume name whose DOS name it asks.
class ManagerSession final : public FrameSession {
public:
    explicit ManagerSession(Driver& driver) : driver_(driver) {}

    bool Answer(std::string_view payload, std::string& reply) override {
        std::u16string volume, dos;
        for (std::size_t i = 0; i + 1 < payload.size(); i += 2)
            volume.push_back(static_cast<char16_t>(static_cast<unsigned char>(payload[i]) |
                                                   (static_cast<unsigned char>(payload[i + 1]) << 8)));
        const std::int32_t hr = payload.size() % 2 ? kInvalidArg : driver_.DosName(volume, dos);
        std::string bytes;
        for (char16_t u : dos) {
            bytes.push_back(static_cast<char>(u & 0xFF));
            bytes.push_back(static_cast<char>(u >> 8));
        }
        reply = wire::EncodeReply(hr, bytes);
        return true;
    }

private:
    Driver& driver_;
};

}  // namespace

// Stopping ends the driver's scripted waits, so that every connection thread can be joined.
PortServer::PortServer(Driver& driver, std::string hostRoot)
    : frames_(
          {{pal::hostroot::FilterPort(kPortName, hostRoot),
            [&driver] { return std::make_unique<PortSession>(driver); }},
           {pal::hostroot::FilterManager(hostRoot), [&driver] { return std::make_unique<ManagerSession>(driver); }}},
          [&driver] { driver.Shutdown(); }) {}

PortServer::~PortServer() { Stop(); }

bool PortServer::Start(std::string& error) { return frames_.Start(error); }

void PortServer::Stop() { frames_.Stop(); }

}  // namespace hostsim::fct
