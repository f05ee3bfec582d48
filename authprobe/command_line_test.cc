#include "authprobe/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace authprobe {
namespace {

// An argument vector of writable texts, as a process gets it.
struct arguments {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  explicit arguments(std::vector<std::string> given) : texts(std::move(given)) {
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return pointers.data(); }
};

std::string printed(void (*print)(std::FILE*, const probe_params&), const probe_params& params) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  print(out, params);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

std::vector<std::string> fields(const probe_params& p) {
  return {p.service, p.username, p.password, p.client_addr, p.unique, p.reauth_time, p.lease_time};
}

TEST(ReadCommandLine, FewerThanThreeOperandsIsTheUsage) {
  for (int operands = 0; operands < 3; ++operands) {
    std::vector<std::string> texts{"authprobe"};
    for (int i = 0; i < operands; ++i) texts.push_back("x");
    arguments args(texts);
    probe_params params{};
    EXPECT_FALSE(read_command_line(args.argc(), args.argv(), params)) << operands;
  }
  probe_params params{};
  EXPECT_FALSE(read_command_line(0, nullptr, params));
}

TEST(ReadCommandLine, OptionalOperandsByPositionWithTheirDefaults) {
  struct case_ {
    std::vector<std::string> operands;
    std::vector<std::string> expected;
  } cases[] = {
      {{"svc", "bob", "pw"}, {"svc", "bob", "pw", "1.2.3.4", "unique", "20160", "20160"}},
      {{"svc", "bob", "pw", "10.0.0.9"},
       {"svc", "bob", "pw", "10.0.0.9", "unique", "20160", "20160"}},
      {{"svc", "bob", "pw", "a", "b", "c"}, {"svc", "bob", "pw", "a", "b", "c", "20160"}},
      {{"svc", "bob", "pw", "a", "b", "c", "d", "ignored", "too"},
       {"svc", "bob", "pw", "a", "b", "c", "d"}},
      {{"", "", "", "", "", "", ""}, {"", "", "", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts{"authprobe"};
    texts.insert(texts.end(), c.operands.begin(), c.operands.end());
    arguments args(texts);
    probe_params params{};
    ASSERT_TRUE(read_command_line(args.argc(), args.argv(), params));
    EXPECT_EQ(fields(params), c.expected);
  }
}

TEST(ParameterLine, EveryOperandButThePassword) {
  probe_params params{"svc", "bob", "pw-not-shown", "10.1.1.1", "tty7", "30", "40"};
  EXPECT_EQ(printed(write_parameter_line, params),
            "authprobe: service: svc user: bob client: 10.1.1.1 unique: tty7 reauth_time: 30 "
            "lease_time: 40\n");
  probe_params empty{"", "", "", "", "", "", ""};
  EXPECT_EQ(printed(write_parameter_line, empty),
            "authprobe: service:  user:  client:  unique:  reauth_time:  lease_time: \n");
}

TEST(Usage, NamesTheCommandAsItWasStarted) {
  auto usage = [](const char* program) {
    return printed([](std::FILE* out, const probe_params& p) { write_usage(out, p.service); },
                   probe_params{program, "", "", "", "", "", ""});
  };
  EXPECT_EQ(usage("./bin/ap"),
            "usage: ./bin/ap service username password [client_addr] [unique] [reauth_time] "
            "[lease_time]\n");
}

TEST(TakeArgument, CopiesTheSecretAndBlanksTheArgument) {
  char area[] = "svc\0hunter2\0next";
  wiped_text copy = take_argument(area + 4);
  ASSERT_TRUE(copy);
  EXPECT_STREQ(copy.get(), "hunter2");
  EXPECT_EQ(std::memcmp(area, "svc\0\0\0\0\0\0\0\0\0next", sizeof area), 0);

  char empty[] = "";
  EXPECT_STREQ(take_argument(empty).get(), "");
}

}  // namespace
}  // namespace authprobe
