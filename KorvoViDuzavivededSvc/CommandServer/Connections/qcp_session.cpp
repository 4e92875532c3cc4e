#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session.h"

#include <boost/make_shared.hpp>

#include "Basekit/io/devices/close_device.h"
#include "Basekit/logging/dict_log_filter.h"

namespace qcp::server {

CQcpSession::CQcpSession(const std::vector<command_set_ptr>& sets, io::io_dev_ptr device,
                         CQCPDispatcher::clock_t clock) {
    auto filter = std::make_shared<exc::exc_filter_t>(
        boost::make_shared<exc::exc_msg_filter_t>(std::make_shared<alglib::filter::dict_log_filter_t>()));
    dispatcher_ = std::make_shared<CQCPDispatcher>(std::move(filter), std::move(clock));
    for (const command_set_ptr& set : sets) dispatcher_->RegisterCommandSet(set);
    device_ = std::move(device);
}

void CQcpSession::Run() { dispatcher_->Run(std::make_shared<utility::CQcpToBinaryAdapterStream>(device_)); }

void CQcpSession::Stop() {
    io::io_dev_ptr device = device_;
    io::CloseDevice(device);
}

}  // namespace qcp::server
