// The source factory on real loopback sockets: kinds, RTP wrapping, multicast preflight warnings
// and the errors of URLs it cannot build.
#include "app/startup/factory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "source/mcast/mcast.h"
#include "source/hls/hls.h"
#include "source/rtp/rtp.h"
#include "source/srt/srt.h"
#include "source/udp/udp.h"
#include "support/process.h"

namespace sw::startup {
namespace {

namespace fs = std::filesystem;

TEST(SourceFactoryTest, BuildsByKindAndWrapsRTP) {
  std::vector<std::string> warnings;
  const fs::path proc = fs::temp_directory_path() / ("sw_proc_" + std::to_string(::getpid()));
  fs::create_directories(proc / "sys/net/ipv4/conf/all");
  // The factory gets this directory as its ProcRoot, so the rp_filter value it finds is the 1
  // written here and the result does not hang on the host's own setting. The temporary stream
  // closes at the end of the statement, which puts the value on disk before the factory exists.
  std::ofstream(proc / "sys/net/ipv4/conf/all/rp_filter") << "1\n";
  FactoryOptions fo;
  fo.Warn = [&](const std::string& w) { warnings.push_back(w); };
  fo.ProcRoot = proc.string();
  monitor::SourceFactory f = NewSourceFactory(fo);

  const std::string port = std::to_string(testing::FreeUDPPort());
  auto udp = f("udp://127.0.0.1:" + port);
  ASSERT_TRUE(udp) << udp.error().Message();
  EXPECT_NE(dynamic_cast<source::udp::Source*>(udp->get()), nullptr);
  ASSERT_TRUE((*udp)->Open(Context::Background()));
  EXPECT_EQ((*udp)->State().State, source::ConnState::Connected);
  (void)(*udp)->Close();

  auto rtp = f("rtp://127.0.0.1:" + port);
  ASSERT_TRUE(rtp);
  EXPECT_NE(dynamic_cast<source::rtp::Source*>(rtp->get()), nullptr);
  // Checked before the multicast URL is built, so the single warning expected below has to come
  // from that call.
  EXPECT_TRUE(warnings.empty());

  auto mc = f("udp://@239.1.1.1:" + port);
  ASSERT_TRUE(mc) << mc.error().Message();
  EXPECT_NE(dynamic_cast<source::mcast::Source*>(mc->get()), nullptr);
  // The multicast source is never opened here: the warning is raised while the factory builds it.
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 is a prefix test; the text after "all" may change freely.
  EXPECT_EQ(warnings[0].rfind("rp_filter=1 en \"all\"", 0), 0u) << warnings[0];
  fs::remove_all(proc);
}

TEST(SourceFactoryTest, Errors) {
  monitor::SourceFactory f = NewSourceFactory();
  auto srt = f("srt://127.0.0.1:9000");  // built in, unopened
  ASSERT_TRUE(srt) << srt.error().Message();
  EXPECT_NE(dynamic_cast<source::srt::Source*>(srt->get()), nullptr);
  auto hls = f("http://127.0.0.1:9/live.m3u8");
  ASSERT_TRUE(hls) << hls.error().Message();
  EXPECT_NE(dynamic_cast<source::hls::Source*>(hls->get()), nullptr);
  auto bad = f("ftp://x:1");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Message().empty());

  FactoryOptions fo;
  fo.SRT = [](const config::StreamConfig& c) -> Result<std::shared_ptr<source::StreamSource>> {
    return Errorf("srt builder saw {}", c.Address);
  };
  auto viaBuilder = NewSourceFactory(fo)("srt://127.0.0.1:9000");
  ASSERT_FALSE(viaBuilder);
  EXPECT_EQ(viaBuilder.error().Message(), "srt builder saw 127.0.0.1:9000");
}

}  // namespace
}  // namespace sw::startup
