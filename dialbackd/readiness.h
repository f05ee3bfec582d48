// The supervisor's readiness notification: once the command queue is open
// the daemon sends "READY=1" in one datagram to the socket that
// $NOTIFY_SOCKET names (systemd's Type=notify), with no library of systemd.
#pragma once

#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

namespace dialbackd {

// The socket address of a $NOTIFY_SOCKET value: an absolute path, or an
// abstract name written with a leading "@" (its bytes exactly, no closing
// zero).  False for an empty, relative or overlong value.
bool notify_address(std::string_view value, sockaddr_un& address, socklen_t& length);

// Sends "READY=1" when $NOTIFY_SOCKET is set, and unsets the variable so that
// no program the daemon starts speaks for it.  True when nothing was asked
// or the datagram went out; false (errno set) otherwise.
bool notify_ready();

}  // namespace dialbackd
