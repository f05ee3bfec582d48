#include "authprobe/pam_sequence.h"

#include <cstdio>
#include <security/pam_appl.h>

#include "authprobe/conversation.h"
#include "common/fixed_text.h"

namespace authprobe {

int debug = 1;

namespace {

// Room for one environment entry, terminator included.
constexpr int env_entry_size = 64;

struct login_items {
  const char* client_addr;
  const char* unique;
  const char* reauth_time;
  const char* lease_time;
};

void write_result_line(const char* username, const char* text, int stage, int retcode) {
  if (debug)
    std::fprintf(stderr, "authprobe: %s: %s: (phase: %d, code: %d)\n", username,
                 text != nullptr ? text : "", stage, retcode);
}

// An entry too long for its buffer counts as a failed pam_putenv: the
// modules never see a value cut short.
void put_env_entries(pam_handle_t* pamh, const login_items& items) {
  char buff[env_entry_size] = {};
  if (!common::field_format(buff, "quenda_reauthtime=%s", items.reauth_time) ||
      pam_putenv(pamh, buff) != PAM_SUCCESS) {
    if (debug) std::fputs("authprobe: Faile to set quenda_reauthtime env\n", stderr);
  }
  if (!common::field_format(buff, "quenda_leasetime=%s", items.lease_time) ||
      pam_putenv(pamh, buff) != PAM_SUCCESS) {
    if (debug) std::fputs("authprobe: Faile to set quenda_leasetime env\n", stderr);
  }
}

// Phases 1 to 6 on a started transaction; stage is left at the phase whose
// call gave the returned code.
int run_phases(pam_handle_t* pamh, const login_items& items, int& stage) {
  stage = 1;
  int retcode = pam_set_item(pamh, PAM_RHOST, items.client_addr);
  if (retcode != PAM_SUCCESS) return retcode;
  stage = 2;
  retcode = pam_set_item(pamh, PAM_TTY, items.unique);
  if (retcode != PAM_SUCCESS) return retcode;
  put_env_entries(pamh, items);
  stage = 3;
  retcode = pam_authenticate(pamh, PAM_SILENT);
  if (retcode != PAM_SUCCESS) return retcode;
  stage = 4;
  retcode = pam_acct_mgmt(pamh, PAM_SILENT);
  if (retcode == PAM_NEW_AUTHTOK_REQD) retcode = pam_chauthtok(pamh, PAM_CHANGE_EXPIRED_AUTHTOK);
  if (retcode != PAM_SUCCESS) return retcode;
  stage = 5;
  retcode = pam_setcred(pamh, PAM_SILENT | PAM_ESTABLISH_CRED);
  if (retcode != PAM_SUCCESS) return retcode;
  stage = 6;
  return pam_open_session(pamh, PAM_SILENT);
}

}  // namespace

int perform_pam_authenticate(const char* service, const char* username, const char* password,
                             const char* client_addr, const char* unique, const char* reauth_time,
                             const char* lease_time) {
  pam_handle_t* pamh = nullptr;
  int stage = 0;
  user_cred cred{username, password};
  const pam_conv conv{login_conversation, &cred};
  int retcode = pam_start(service, username, &conv, &pamh);
  if (retcode != PAM_SUCCESS) {
    write_result_line(username, pam_strerror(pamh, retcode), stage, retcode);
    return -1;
  }
  retcode = run_phases(pamh, {client_addr, unique, reauth_time, lease_time}, stage);
  // The modules' cleanup learns how the transaction ended: a failed login
  // is never passed off as a success.
  pam_end(pamh, retcode);
  pamh = nullptr;
  write_result_line(username, pam_strerror(pamh, retcode), stage, retcode);
  return retcode == PAM_SUCCESS ? 0 : -1;
}

}  // namespace authprobe
