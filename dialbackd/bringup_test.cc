#include "dialbackd/bringup.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace dialbackd {
namespace {

TEST(GetInterfaceName, NamesAndWhereTheCountersBegin) {
  struct row {
    const char* line;
    const char* name;
    const char* rest;  // what the result points at
  };
  const row rows[] = {
      {"  ppp12: 100 2 0", "ppp12", " 100 2 0"},
      {"  eth0:1234 5 6", "eth0", "1234 5 6"},
      {"eth0:1: 7 8", "eth0:1", " 7 8"},
      {"eth0:12:34 5", "eth0:12", "34 5"},
      {"eth0:1x: 9", "eth0", "1x: 9"},
      {"\t\v word more text", "word", " more text"},
      {"lo:", "lo", ""},
      {"last", "last", ""},
      {"   ", "", ""},
      {"::1", ":", "1"},  // an empty run of digits between two colons
  };
  for (const row& r : rows) {
    char name[64];
    const char* rest = __get_interfacename(name, r.line);
    EXPECT_STREQ(name, r.name) << r.line;
    EXPECT_STREQ(rest, r.rest) << r.line;
  }
}

TEST(GetInterfaceName, ALongWordIsCutAt63Characters) {
  std::string line = std::string(100, 'x') + ": 1";
  char name[64];
  const char* rest = __get_interfacename(name, line.c_str());
  EXPECT_EQ(std::string(name), std::string(63, 'x'));
  EXPECT_STREQ(rest, " 1");
}

class InterfaceList : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dialbackd-netdev-XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = pattern;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void lay(const std::string& text) { std::ofstream(path_) << text; }
  int listed(const char* name) { return interface_listed(path_.c_str(), name); }

  std::string path_;
};

const char* const headers =
    "Inter-|   Receive                            |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n";

TEST_F(InterfaceList, OnlyTheExactNameOfAnInterfaceLineCounts) {
  lay(std::string(headers) + "    lo: 0 0 0\n  ppp120:1 2 3\n  ppp1: 4 5\n");
  EXPECT_EQ(listed("ppp12"), 0);
  EXPECT_EQ(listed("ppp120"), 1);
  EXPECT_EQ(listed("ppp1"), 1);
  EXPECT_EQ(listed("lo"), 1);
  lay(std::string(headers) + "  eth0: 1\n ppp12:10 2 3\n");
  EXPECT_EQ(listed("ppp12"), 1);
}

TEST_F(InterfaceList, HeadersAreNeverTakenForInterfaces) {
  lay("ppp12: header one\nppp12: header two\n  lo: 0\n");
  EXPECT_EQ(listed("ppp12"), 0);
  lay("ppp12: only a header\n");
  EXPECT_EQ(listed("ppp12"), 0);
}

TEST_F(InterfaceList, TheRestOfAnOverlongLineIsNotALineOfItsOwn) {
  lay(std::string(headers) + "  eth0: " + std::string(600, '1') + " ppp12: 1\n  lo: 0\n");
  EXPECT_EQ(listed("ppp12"), 0);
  EXPECT_EQ(listed("lo"), 1);
}

TEST_F(InterfaceList, AMissingListHasNoInterfaces) {
  EXPECT_EQ(interface_listed("/nonexistent/net/dev", "lo"), 0);
}

class RouteList : public InterfaceList {
 protected:
  int routed(const char* name, unsigned metric = 255) {
    return default_route_listed(path_.c_str(), name, metric);
  }
};

const char* const route_header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST_F(RouteList, OnlyAnActiveDefaultRouteOfTheInterfaceAndMetricCounts) {
  struct row {
    const char* line;
    int found;
  };
  const row rows[] = {
      {"ppp12\t00000000\t00000000\t0001\t0\t0\t255\t00000000\t0\t0\t0\n", 1},
      {"ppp12\t00000000\t0100000A\t0003\t0\t0\t255\t00000000\t0\t0\t0\n", 1},
      {"ppp12 00000000 00000000 0001 0 0 255 00000000 0 0 0", 1},  // no line end
      {"ppp12\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", 0},
      {"ppp12\t00000000\t00000000\t0000\t0\t0\t255\t00000000\t0\t0\t0\n", 0},
      {"ppp12\t0000000A\t00000000\t0001\t0\t0\t255\t000000FF\t0\t0\t0\n", 0},
      {"ppp12\t00000000\t00000000\t0001\t0\t0\t255\t000000FF\t0\t0\t0\n", 0},
      {"ppp120\t00000000\t00000000\t0001\t0\t0\t255\t00000000\t0\t0\t0\n", 0},
      {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t255\t00000000\t0\t0\t0\n", 0},
      {"ppp12\t00000000\t00000000\t0001\t0\t0\t255x\t00000000\t0\t0\t0\n", 0},
      {"ppp12\t00000000\t00000000\t0001\t0\t0\t255\n", 0},  // cut short
      {"ppp12\t-0\t00000000\t0001\t0\t0\t255\t00000000\t0\t0\t0\n", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    lay(std::string(route_header) + r.line);
    EXPECT_EQ(routed("ppp12"), r.found);
  }
}

TEST_F(RouteList, TheHeaderIsNeverARouteAndAMissingListHasNone) {
  lay("ppp12\t00000000\t00000000\t0001\t0\t0\t255\t00000000\t0\t0\t0\n");
  EXPECT_EQ(routed("ppp12"), 0);
  lay(std::string(route_header) +
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "ppp12\t00000000\t00000000\t0001\t0\t0\t255\t00000000\t0\t0\t0\n");
  EXPECT_EQ(routed("ppp12"), 1);
  EXPECT_EQ(routed("ppp12", 100), 0);
  EXPECT_EQ(default_route_listed("/nonexistent/net/route", "ppp12", 255), 0);
}

TEST(LinkWait, LastsAsLongAsChatMayWaitAndTheNegotiationAfterIt) {
  aux_dial_params params{};
  std::strcpy(params.timeout, "0");
  EXPECT_EQ(link_wait_polls(params), (45 + 30) * 10);
  std::strcpy(params.timeout, "5");
  EXPECT_EQ(link_wait_polls(params), (5 + 30) * 10);
}

TEST(InterfaceUp, AMissingOrOverlongInterfaceIsNotUp) {
  EXPECT_FALSE(interface_up("no-such-if0"));
  EXPECT_FALSE(interface_up("a-name-longer-than-ifnamsiz"));
}

TEST(RealExistInterface, ReadsTheKernelsList) {
  EXPECT_EQ(real_exist_interface("lo"), 1);
  EXPECT_EQ(real_exist_interface("no-such-interface0"), 0);
}

}  // namespace
}  // namespace dialbackd
