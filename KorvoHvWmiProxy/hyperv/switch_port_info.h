#pragma once
// How one network adapter of a machine is connected: to which switch,
// through which port allocation, with which VLAN, spoofing and offload
// settings. Held by shared pointer.
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

namespace wmiproxy::methods {

// The settings a switch port's allocation may carry.
enum SwitchPortFeatureType : int {
    Acl = 1,
    Bandwidth = 2,
    Offload = 3,
    Profile = 4,
    Security = 5,
    VLan = 6,
};

struct CHvVmSwitchPortInfo {
    static boost::shared_ptr<CHvVmSwitchPortInfo> Create(const std::u16string& switchName,
                                                         const std::u16string& portName, const std::u16string& nicName,
                                                         const std::u16string& ethernetPortClassName,
                                                         const std::u16string& channelInstanceId);
    void SetVLanIds(std::uint16_t access, std::uint16_t native, std::uint16_t primary);

    std::u16string SwitchName;
    std::u16string PortName;  // the port allocation's InstanceID
    std::u16string NicName;
    std::u16string EthernetPortClassName;
    std::u16string ChannelInstanceId;
    std::int32_t VMQWeight = 100;
    std::int32_t SRIOWeight = 0;
    std::int32_t ChimneyWeight = 100;
    std::uint16_t AccessVLanId = 0;
    std::uint16_t NativeVLanId = 0;
    std::uint16_t DefaultVLanId = 0;  // the port's primary VLAN
    bool AllowMacSpoofing = false;
    bool AllowTeaming = false;
    bool EnableDhcpGuard = false;
    bool EnableRouterGuard = false;
    std::uint8_t MonitorMode = 0;
    std::int32_t VirtualSubnetId = 0;
    std::uint64_t BandwidthMinimum = 0;
    std::uint64_t BandwidthMaximum = 0;
    bool ProtectedNetwork = false;  // the adapter's ClusterMonitored
};

using switch_port_ptr = boost::shared_ptr<CHvVmSwitchPortInfo>;

}  // namespace wmiproxy::methods
