#pragma once
// Attaches the file, console and rotation services of this module to the log
// start. Programs call it first thing in main; tests before they open a log.
namespace logging::receiver {

void install_receivers() noexcept;

}  // namespace logging::receiver
