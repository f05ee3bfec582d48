// The PAM sequence of one login: start, items, environment entries,
// authentication, account check (with the change of an expired password),
// credentials, session, end.
#pragma once

namespace authprobe {

// Every line but the usage line is written only while this is non-zero.
extern int debug;

// Runs the whole sequence and writes its result line (and the environment
// failure lines) to standard error.  0 when every phase succeeded, else -1.
// The session is left open and the credentials in place.
int perform_pam_authenticate(const char* service, const char* username, const char* password,
                             const char* client_addr, const char* unique, const char* reauth_time,
                             const char* lease_time);

}  // namespace authprobe
