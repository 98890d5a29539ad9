/*
 * Checks multicast source setup in three stages: option validation in New, errors that appear only
 * at Open, and the sysctl warnings Preflight returns. The first two stages build real sources and
 * compare exact error texts, so rewording a message breaks them. The Preflight tests read no real
 * kernel settings: the fixture builds a private directory tree, put fills it with setting files,
 * and run passes its root to the function under test. Each fixture test starts from an empty tree
 * and removes it afterwards.
 */
#include "source/mcast/mcast.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sw::source::mcast {
namespace {

namespace fs = std::filesystem;

TEST(Multicast, NewChecksOptionsInOrder) {
  struct Case {
    Options opts;
    std::string want;  // empty: accepted
  } cases[] = {
      {{"239.1.1.1", "239.1.1.1:5000", "", "", 0}, ""},
      {{"239.1.1.1", "239.1.1.1:5000", "eth1", "10.0.0.9", 0}, ""},
      {{"ff02::1", "[ff02::1]:5000", "", "", 0},
       "mcast: grupo inválido \"ff02::1\" (se espera IPv4)"},
      {{"", "", "", "", 0}, "mcast: grupo inválido \"\" (se espera IPv4)"},
      {{"grupo", "grupo:5000", "", "", 0}, "mcast: grupo inválido \"grupo\" (se espera IPv4)"},
      {{"10.0.0.1", "10.0.0.1:5000", "", "", 0},
       "mcast: 10.0.0.1 no es una dirección multicast (224.0.0.0/4)"},
      {{"240.0.0.1", "240.0.0.1:5000", "", "", 0},
       "mcast: 240.0.0.1 no es una dirección multicast (224.0.0.0/4)"},
      {{"239.1.1.1", "239.1.1.1:5000", "", "::1", 0},
       "mcast: source SSM inválido \"::1\" (se espera IPv4)"},
      {{"239.1.1.1", "", "", "", 0}, "mcast: falta dirección grupo:puerto"},
  };
  for (const auto& c : cases) {
    auto r = New(c.opts);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.opts.Group << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.opts.Group;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(Multicast, InterfaceErrors) {
  // lo carries no MULTICAST flag.
  auto src = New({"239.1.1.1", "239.1.1.1:5000", "lo", "", 0});
  ASSERT_TRUE(src.ok());
  auto r = (*src)->Open(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "mcast: la interfaz lo no soporta multicast");

  // New accepts an interface name without looking it up, so a missing interface surfaces only
  // here, with the system error kept as the cause and the state still Connecting.
  src = New({"239.1.1.1", "239.1.1.1:5000", "nonexistent0", "", 0});
  ASSERT_TRUE(src.ok());
  r = (*src)->Open(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "mcast: interfaz \"nonexistent0\": no such network interface");
  EXPECT_TRUE(r.error().Cause().has_value());
  EXPECT_EQ((*src)->State().State, ConnState::Connecting);

  // An address without a port is not empty, so New lets it through and Open rejects it. Only the
  // message prefix is pinned.
  src = New({"239.1.1.1", "239.1.1.1", "", "", 0});
  ASSERT_TRUE(src.ok());
  r = (*src)->Open(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("mcast: dirección \"239.1.1.1\": "));
}

class Preflight : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes running in parallel out of each other's
    // trees.
    root_ = fs::temp_directory_path() /
            ("sw-preflight-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys/net/ipv4/conf/all");
  }
  void TearDown() override { fs::remove_all(root_); }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  std::vector<std::string> run(std::string_view iface) {
    // The mcast:: qualifier is required: inside this class, plain Preflight names the fixture.
    return mcast::Preflight(iface, root_.string());
  }
  fs::path root_;
};

TEST_F(Preflight, AllWarningsInOrder) {
  // The kernel has no global force_igmp_version: a file there must not be read.
  put("sys/net/ipv4/force_igmp_version", "1\n");
  put("sys/net/ipv4/conf/all/force_igmp_version", "2\n");
  // The spaces around 10 must be trimmed for the value to be read as a number.
  put("sys/net/ipv4/igmp_max_memberships", " 10 ");
  put("sys/net/ipv4/conf/all/rp_filter", "1");
  put("sys/net/ipv4/conf/eth1/rp_filter", "1\n");
  EXPECT_EQ(run("eth1"),
            (std::vector<std::string>{
                "force_igmp_version=2: IGMPv3 deshabilitado — los joins SSM degradan a ASM "
                "(sysctl net.ipv4.conf.all.force_igmp_version=0)",
                "igmp_max_memberships=10: límite bajo de joins por socket (subir con sysctl "
                "net.ipv4.igmp_max_memberships)",
                "rp_filter=1 en \"all\": puede descartar multicast por reverse-path check (usar "
                "rp_filter=2 loose o 0)",
                "rp_filter=1 en \"eth1\": puede descartar multicast por reverse-path check (usar "
                "rp_filter=2 loose o 0)",
            }));
  // Without an interface only the global scope is read.
  EXPECT_EQ(run("").size(), 3u);

  // Forced on the interface alone: the hint names that interface's setting.
  fs::remove_all(root_ / "sys");
  // With the whole tree gone, conf/all holds no value, so the warning can come only from eth1.
  put("sys/net/ipv4/conf/eth1/force_igmp_version", "1");
  EXPECT_EQ(run("eth1"), (std::vector<std::string>{
                             "force_igmp_version=1: IGMPv3 deshabilitado — los joins SSM degradan "
                             "a ASM (sysctl net.ipv4.conf.eth1.force_igmp_version=0)"}));
}

TEST_F(Preflight, HealthyMissingOrGarbledSettingsSayNothing) {
  struct Case {
    std::string igmp, members, rpAll, rpIface;
  } cases[] = {
      {"0", "20", "0", "2"},   // healthy
      {"3", "100", "2", "0"},  // IGMPv3 forced, loose reverse path
      {"", "", "", ""},        // files missing
      {"two", "1x", "1.0", "yes"},
  };
  for (const auto& c : cases) {
    // An empty string in a case means no file is written, so files left by the previous case would
    // otherwise be read here.
    fs::remove_all(root_ / "sys");
    if (!c.igmp.empty()) put("sys/net/ipv4/conf/all/force_igmp_version", c.igmp);
    if (!c.members.empty()) put("sys/net/ipv4/igmp_max_memberships", c.members);
    if (!c.rpAll.empty()) put("sys/net/ipv4/conf/all/rp_filter", c.rpAll);
    if (!c.rpIface.empty()) put("sys/net/ipv4/conf/eth1/rp_filter", c.rpIface);
    // The garbled row needs whole-string parsing: taking just the leading digits would turn "1x"
    // and "1.0" into 1 and raise warnings.
    EXPECT_TRUE(run("eth1").empty()) << c.igmp << "/" << c.members << "/" << c.rpAll;
  }
}

TEST_F(Preflight, InterfaceNameStaysInsideConf) {
  // A name of "../" pasted into conf/<name>/rp_filter would resolve to this file, whose 1 would
  // produce a warning. An empty result shows the name did not climb out of conf.
  put("sys/net/ipv4/rp_filter", "1");
  EXPECT_TRUE(run("../").empty());
  EXPECT_TRUE(run("..").empty());
}

}  // namespace
}  // namespace sw::source::mcast
