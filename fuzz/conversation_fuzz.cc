// The PAM conversation function under any batch of messages a module may
// hand it: styles valid and not, null messages, null texts, null answers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <security/pam_appl.h>
#include <string>
#include <vector>

#include "authprobe/conversation.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace authprobe;
  if (size < 2) return 0;
  // Byte 0: which of the user name and password are null; then one byte per
  // message: its style (a few bytes mean a null message), its text the rest.
  const char* username = data[0] & 1 ? nullptr : "user";
  const char* password = data[0] & 2 ? nullptr : "secret";
  user_cred cred{username, password};
  std::size_t count = std::min<std::size_t>(size - 1, 40);
  std::vector<pam_message> storage(count);
  std::vector<const pam_message*> messages(count);
  std::vector<std::string> texts(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t byte = data[1 + i];
    storage[i].msg_style = byte % 7;  // 1 to 4 are the styles; 0, 5 and 6 are not
    texts[i] = std::string(byte / 7 % 8, 'p');
    storage[i].msg = byte & 0x80 ? nullptr : texts[i].c_str();
    messages[i] = byte == 0xff ? nullptr : &storage[i];
  }
  bool valid = true;
  for (const pam_message* message : messages)
    if (message == nullptr || message->msg_style < 1 || message->msg_style > 4) valid = false;

  pam_response* responses = reinterpret_cast<pam_response*>(0x1);  // must stay untouched on refusal
  int result = login_conversation(static_cast<int>(count), messages.data(), &responses,
                                  (data[0] & 4) ? nullptr : &cred);
  if ((data[0] & 4) || !valid) {
    FUZZ_CHECK(result == PAM_CONV_ERR);
    FUZZ_CHECK(responses == reinterpret_cast<pam_response*>(0x1));
    return 0;
  }
  FUZZ_CHECK(result == PAM_SUCCESS);
  for (std::size_t i = 0; i < count; ++i) {
    const char* answer = responses[i].resp;
    FUZZ_CHECK(responses[i].resp_retcode == 0);
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        FUZZ_CHECK(password == nullptr ? answer == nullptr : std::strcmp(answer, password) == 0);
        break;
      case PAM_PROMPT_ECHO_ON:
        FUZZ_CHECK(username == nullptr ? answer == nullptr : std::strcmp(answer, username) == 0);
        break;
      default:
        FUZZ_CHECK(answer == nullptr);
    }
    std::free(responses[i].resp);  // as the PAM library does
  }
  std::free(responses);
  return 0;
}
