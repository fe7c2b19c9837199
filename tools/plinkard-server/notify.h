// Telling a service manager how the server is doing: a datagram to the
// AF_UNIX socket that NOTIFY_SOCKET names, as systemd's Type=notify
// expects ("READY=1" once the port is bound, "STOPPING=1" when it stops).
// Nothing is sent when the variable is not set.
#pragma once

namespace plk::server {

// Sends state (e.g. "READY=1"); false when NOTIFY_SOCKET is set and the
// datagram could not go.
bool NotifyServiceManager(const char* state);

}  // namespace plk::server
