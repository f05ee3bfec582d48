#include "authprobe/conversation.h"

#include <cstdlib>
#include <cstring>

namespace authprobe {

namespace {

// malloc'd, since the PAM library frees what it is handed.  A copy that
// cannot be made stays null: the module then sees an empty answer.
char* copy_of(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// Releases a response array that is not handed over, wiping the answers
// first: some of them are the password.
void release_responses(pam_response* responses, int count) {
  for (int i = 0; i < count; ++i) {
    if (responses[i].resp == nullptr) continue;
    explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
    std::free(responses[i].resp);
  }
  std::free(responses);
}

}  // namespace

int login_conversation(int num_msg, const pam_message** msg, pam_response** resp,
                       void* appdata_ptr) {
  if (msg == nullptr || resp == nullptr || appdata_ptr == nullptr || num_msg < 0)
    return PAM_CONV_ERR;
  const auto* cred = static_cast<const user_cred*>(appdata_ptr);
  // An empty call still gets an array of its own (calloc may give none for 0).
  auto* responses = static_cast<pam_response*>(
      std::calloc(num_msg > 0 ? static_cast<std::size_t>(num_msg) : 1, sizeof(pam_response)));
  if (responses == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < num_msg; ++i) {
    responses[i].resp = nullptr;
    responses[i].resp_retcode = 0;
    const pam_message* message = msg[i];
    int style = message != nullptr ? message->msg_style : 0;
    switch (style) {
      case PAM_PROMPT_ECHO_OFF:
        responses[i].resp = copy_of(cred->password);
        break;
      case PAM_PROMPT_ECHO_ON:
        responses[i].resp = copy_of(cred->username);
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:
        release_responses(responses, i);
        return PAM_CONV_ERR;
    }
  }
  *resp = responses;
  return PAM_SUCCESS;
}

}  // namespace authprobe
