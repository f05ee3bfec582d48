// The AUX serial line itself.
#pragma once

namespace dialbackd {

// Hangs the line up for every process that still holds it open: a chat
// left dialling by a killed pppd reads end of file and gives up, and the
// modem, its DTR dropped, ends the call.  Without CAP_SYS_ADMIN (which
// TIOCVHANGUP needs) a session that the line controls is ended instead,
// which hangs up a serial line but not a pty.  Nothing happens when the
// device is missing or is no terminal; a hang-up that fails is said on
// standard error.
void hang_up_line(const char* device);

}  // namespace dialbackd
