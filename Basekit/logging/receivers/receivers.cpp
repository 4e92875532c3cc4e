#include "Basekit/logging/receivers/receivers.h"

#include "Basekit/logging/log_receiver.h"
#include "Basekit/logging/receivers/log_open.h"
#include "Basekit/logging/receivers/rotation.h"
#include "Basekit/logging/receivers/stdout_log_file.h"

namespace logging::receiver {

void install_receivers() noexcept {
    static const services_t services = [] {
        services_t s;
        s.rotate_if_needed = &rotate_if_needed;
        s.create_file_receiver = &create_file_receiver;
        s.reopen_file_receiver = &reopen_file_receiver;
        s.create_stdout_receiver = &create_stdout_receiver;
        return s;
    }();
    install_services(&services);
}

}  // namespace logging::receiver
