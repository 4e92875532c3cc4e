/*
 * Builds drive locations and the disk controllers that produce them, and formats the legacy
 * location names. Constructors are private, so objects come only from the static factories, as
 * shared pointers. A controller keeps its bus type as a plain number, and the value is checked
 * only when a location is requested: that number then selects the factory to call.
 */
#include "KorvoHvWmiProxy/info/vm_port_info.h"

#include "KorvoHvWmiProxy/common/bus_type.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

boost::shared_ptr<CHvVmPortInfo> CHvVmPortInfo::MakeForIde(std::int32_t channel, std::int32_t port) {
    // The explicit new is needed because boost::make_shared could not reach the private
    // constructor.
    return boost::shared_ptr<CHvVmPortInfo>(new CHvVmPortInfo(EHvBusType::IDE, channel, port, {}));
}

boost::shared_ptr<CHvVmPortInfo> CHvVmPortInfo::MakeForScsi(const std::u16string& channelInstanceId,
                                                            std::int32_t channel, std::int32_t port) {
    return boost::shared_ptr<CHvVmPortInfo>(new CHvVmPortInfo(EHvBusType::SCSI, channel, port, channelInstanceId));
}

boost::shared_ptr<CHvVmPortInfo> CHvVmPortInfo::MakeForPMem(std::int32_t channel, std::int32_t port) {
    return boost::shared_ptr<CHvVmPortInfo>(new CHvVmPortInfo(EHvBusType::PMEM, channel, port, {}));
}

bool CHvVmPortInfo::IsEqual(const CHvVmPortInfo& other) const {
    return busType_ == other.busType_ && port_ == other.port_ && channel_ == other.channel_ &&
           channelInstanceId_ == other.channelInstanceId_;
}

// Each form drops one argument: IDE names ignore the instance id, SCSI names ignore the channel.
// SCSI drives on channels 0 and 2 with the same id and port thus get the same name.
std::string CHvVmPortInfo::CreatePortNameV1(bool isIde, std::int32_t channel, const std::string& channelInstanceId,
                                            std::int32_t port) {
    if (isIde) return "IDE-[" + std::to_string(channel) + ":" + std::to_string(port) + "]";
    return "SCSI-[" + channelInstanceId + ":" + std::to_string(port) + "]";
}

boost::shared_ptr<CHvWmiControllerInfo> CHvWmiControllerInfo::Create(const std::u16string& channelInstanceId,
                                                                     std::int32_t busType, std::int32_t channel,
                                                                     const std::u16string& deviceId) {
    return boost::shared_ptr<CHvWmiControllerInfo>(
        new CHvWmiControllerInfo(channelInstanceId, busType, channel, deviceId));
}

boost::shared_ptr<CHvVmPortInfo> CHvWmiControllerInfo::MakeVmPortInfo(std::int32_t port) const {
    try {
        // Only the SCSI branch hands on the instance id. A controller of another bus may hold one,
        // but its locations have it empty, which matters because IsEqual compares that field as
        // well.
        switch (busType_) {
            case EHvBusType::IDE: return CHvVmPortInfo::MakeForIde(channel_, port);
            case EHvBusType::SCSI: return CHvVmPortInfo::MakeForScsi(channelInstanceId_, channel_, port);
            case EHvBusType::PMEM: return CHvVmPortInfo::MakeForPMem(channel_, port);
            default: TARN_THROW("Cannot make port info for '" + std::to_string(busType_) + "' bus type");
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

}  // namespace wmiproxy
