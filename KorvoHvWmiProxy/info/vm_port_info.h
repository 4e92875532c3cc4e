#pragma once
// Where a drive sits in a virtual machine: the kind of bus, the controller
// (channel) and the drive's address on it (port), and the disk controllers
// from which such locations are made. Plain values, never changed after
// creation.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

namespace wmiproxy {

class CHvVmPortInfo {
public:
    // Bus type 1 (IDE), 2 (SCSI) or 3 (persistent memory); only SCSI
    // locations carry the controller's channel instance id.
    static boost::shared_ptr<CHvVmPortInfo> MakeForIde(std::int32_t channel, std::int32_t port);
    static boost::shared_ptr<CHvVmPortInfo> MakeForScsi(const std::u16string& channelInstanceId, std::int32_t channel,
                                                        std::int32_t port);
    static boost::shared_ptr<CHvVmPortInfo> MakeForPMem(std::int32_t channel, std::int32_t port);

    std::int32_t BusType() const { return busType_; }
    std::int32_t Channel() const { return channel_; }
    std::int32_t Port() const { return port_; }
    const std::u16string& ChannelInstanceId() const { return channelInstanceId_; }

    // Every field equal, the channel instance id compared exactly (case too).
    bool IsEqual(const CHvVmPortInfo& other) const;

    // The legacy names of drive locations: "IDE-[<channel>:<port>]", or
    // "SCSI-[<channel instance id>:<port>]" (UTF-8).
    static std::string CreatePortNameV1(bool isIde, std::int32_t channel, const std::string& channelInstanceId,
                                        std::int32_t port);

private:
    CHvVmPortInfo(std::int32_t busType, std::int32_t channel, std::int32_t port, std::u16string channelInstanceId)
        : busType_(busType), channel_(channel), port_(port), channelInstanceId_(std::move(channelInstanceId)) {}

    std::int32_t busType_;
    std::int32_t channel_;
    std::int32_t port_;
    std::u16string channelInstanceId_;
};

class CHvWmiControllerInfo {
public:
    static boost::shared_ptr<CHvWmiControllerInfo> Create(const std::u16string& channelInstanceId, std::int32_t busType,
                                                          std::int32_t channel, const std::u16string& deviceId);

    const std::u16string& ChannelInstanceId() const { return channelInstanceId_; }
    std::int32_t BusType() const { return busType_; }
    std::int32_t Channel() const { return channel_; }
    // The controller's WMI "InstanceID".
    const std::u16string& DeviceId() const { return deviceId_; }

    // The location of a drive at the port of this controller. A bus type other
    // than 1, 2 and 3 fails with "Cannot make port info for '<type>' bus type".
    boost::shared_ptr<CHvVmPortInfo> MakeVmPortInfo(std::int32_t port) const;

private:
    CHvWmiControllerInfo(std::u16string channelInstanceId, std::int32_t busType, std::int32_t channel,
                         std::u16string deviceId)
        : channelInstanceId_(std::move(channelInstanceId)),
          busType_(busType),
          channel_(channel),
          deviceId_(std::move(deviceId)) {}

    std::u16string channelInstanceId_;
    std::int32_t busType_;
    std::int32_t channel_;
    std::u16string deviceId_;
};

using vm_port_info_ptr = boost::shared_ptr<CHvVmPortInfo>;
using controller_info_ptr = boost::shared_ptr<CHvWmiControllerInfo>;

}  // namespace wmiproxy
