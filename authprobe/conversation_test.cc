#include "authprobe/conversation.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace authprobe {
namespace {

struct conversation_result {
  int code;
  bool handed_back;
  std::vector<std::optional<std::string>> answers;
  std::vector<int> retcodes;
};

user_cred cred{"alice", "s3cret"};

conversation_result converse(const std::vector<int>& styles, void* appdata = &cred) {
  std::vector<pam_message> messages;
  for (int style : styles) messages.push_back({style, "ignored text"});
  std::vector<const pam_message*> pointers;
  for (const pam_message& message : messages) pointers.push_back(&message);
  pam_response sentinel{};
  pam_response* responses = &sentinel;
  conversation_result result{};
  result.code = login_conversation(static_cast<int>(styles.size()), pointers.data(), &responses,
                                   appdata);
  result.handed_back = responses != &sentinel;
  if (!result.handed_back) return result;
  for (std::size_t i = 0; i < styles.size(); ++i) {
    if (responses[i].resp != nullptr)
      result.answers.emplace_back(responses[i].resp);
    else
      result.answers.emplace_back(std::nullopt);
    result.retcodes.push_back(responses[i].resp_retcode);
    std::free(responses[i].resp);
  }
  std::free(responses);
  return result;
}

TEST(LoginConversation, AnswersEachStyleByTheStyleAlone) {
  struct case_ {
    std::vector<int> styles;
    std::vector<std::optional<std::string>> answers;
  } cases[] = {
      {{PAM_PROMPT_ECHO_OFF}, {"s3cret"}},
      {{PAM_PROMPT_ECHO_ON}, {"alice"}},
      {{PAM_ERROR_MSG}, {std::nullopt}},
      {{PAM_TEXT_INFO}, {std::nullopt}},
      {{PAM_ERROR_MSG, PAM_TEXT_INFO, PAM_TEXT_INFO}, {std::nullopt, std::nullopt, std::nullopt}},
      {{PAM_TEXT_INFO, PAM_PROMPT_ECHO_ON, PAM_PROMPT_ECHO_OFF, PAM_PROMPT_ECHO_OFF},
       {std::nullopt, "alice", "s3cret", "s3cret"}},
  };
  for (const auto& c : cases) {
    conversation_result result = converse(c.styles);
    EXPECT_EQ(result.code, PAM_SUCCESS);
    ASSERT_TRUE(result.handed_back);
    EXPECT_EQ(result.answers, c.answers);
    EXPECT_EQ(result.retcodes, std::vector<int>(c.styles.size(), 0));
  }
}

TEST(LoginConversation, AnyOtherStyleRefusesTheWholeCallAndHandsNothingBack) {
  const std::vector<int> cases[] = {
      {0}, {-1}, {5}, {PAM_PROMPT_ECHO_OFF, 5}, {PAM_PROMPT_ECHO_ON, PAM_TEXT_INFO, 99},
  };
  for (const auto& styles : cases) {
    conversation_result result = converse(styles);
    EXPECT_EQ(result.code, PAM_CONV_ERR);
    EXPECT_FALSE(result.handed_back);
  }
}

TEST(LoginConversation, RefusesNullArgumentsAndNegativeCounts) {
  pam_message message{PAM_PROMPT_ECHO_OFF, "Password: "};
  const pam_message* pointers[] = {&message};
  const pam_message* null_message[] = {nullptr};
  pam_response* responses = nullptr;
  EXPECT_EQ(login_conversation(1, nullptr, &responses, &cred), PAM_CONV_ERR);
  EXPECT_EQ(login_conversation(1, pointers, nullptr, &cred), PAM_CONV_ERR);
  EXPECT_EQ(login_conversation(1, pointers, &responses, nullptr), PAM_CONV_ERR);
  EXPECT_EQ(login_conversation(-1, pointers, &responses, &cred), PAM_CONV_ERR);
  EXPECT_EQ(login_conversation(1, null_message, &responses, &cred), PAM_CONV_ERR);
  EXPECT_EQ(responses, nullptr);
}

TEST(LoginConversation, AnEmptyCallSucceedsWithAnArrayOfItsOwn) {
  const pam_message* pointers[] = {nullptr};
  pam_response* responses = nullptr;
  EXPECT_EQ(login_conversation(0, pointers, &responses, &cred), PAM_SUCCESS);
  EXPECT_NE(responses, nullptr);
  std::free(responses);
}

TEST(LoginConversation, AnEmptyOperandIsAnsweredAsAnEmptyText) {
  user_cred empty{"", ""};
  conversation_result result = converse({PAM_PROMPT_ECHO_ON, PAM_PROMPT_ECHO_OFF}, &empty);
  EXPECT_EQ(result.answers, (std::vector<std::optional<std::string>>{"", ""}));
}

// Run in a child whose address space cannot grow, so that the response
// array cannot be allocated.
[[noreturn]] void converse_without_memory() {
  constexpr int count = 1 << 22;
  pam_message message{PAM_PROMPT_ECHO_OFF, "Password: "};
  std::vector<const pam_message*> pointers(count, &message);
  pam_response* responses = nullptr;
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = 0;
  setrlimit(RLIMIT_AS, &limit);
  int code = login_conversation(count, pointers.data(), &responses, &cred);
  std::_Exit(code == PAM_BUF_ERR && responses == nullptr ? 0 : 1);
}

// qemu-user keeps a guest's address-space limit to itself, so under
// emulation (which the cross builds' test runs announce) nothing can be made
// to run out of memory this way.
bool under_emulator() { return std::getenv("APPLIANCE_EMULATED") != nullptr; }

TEST(LoginConversation, NoMemoryForTheResponsesIsABufferError) {
  if (under_emulator()) GTEST_SKIP() << "the emulator does not apply the limit";
  EXPECT_EXIT(converse_without_memory(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace authprobe
