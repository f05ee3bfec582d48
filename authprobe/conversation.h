// The PAM conversation function: it answers the modules' prompts from the
// command line, by the style of each message alone.
#pragma once

#include <security/pam_appl.h>

namespace authprobe {

// What the conversation answers with: the command-line texts.
struct user_cred {
  const char* username;
  const char* password;
};

// Hidden prompts get the password, visible ones the user name, error and
// information messages no text.  appdata_ptr is the user_cred.  On success
// the response array and its texts belong to the caller (the PAM library),
// which releases them with free().  Any other style, a null argument or a
// negative count refuses the whole call with PAM_CONV_ERR and hands nothing
// back; a call with no messages succeeds, with an array of its own.
// PAM_BUF_ERR when the response array cannot be allocated.
int login_conversation(int num_msg, const pam_message** msg, pam_response** resp,
                       void* appdata_ptr);

}  // namespace authprobe
