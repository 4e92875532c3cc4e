#pragma once
// Closing a device that may or may not offer close.
#include "Basekit/io/devices/io_dev.h"

namespace io {

// Closes the device when it offers close and then empties `device` (which may
// destroy it). A device without close is left open and `device` unchanged; the
// info line "IO device does not support close method. Type: [<type>]" is
// logged. An empty pointer is left alone.
void CloseDevice(io_dev_ptr& device);
// CloseDevice when `device` is set, then empties it.
void CloseAndReleaseDevice(io_dev_ptr& device);
// CloseDevice and then CloseAndReleaseDevice on a copy of the pointer; the
// second runs also when the first throws, so a device whose close fails is
// asked once more. Failures, a second one included, are logged, never thrown.
void CloseDeviceNoThrow(io_dev_ptr device) noexcept;

}  // namespace io
