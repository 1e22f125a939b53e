/*
 * Tests the network-configuration write lock on the folder named by the environment variable set
 * in SetUp. With no folder, acquiring succeeds without a lock. A free folder yields the lock and
 * the interface list. A per-interface or state lock held by a lock_peer process makes acquisition
 * fail and reports the holder. LockIsFree probes with a separate CNetCfg at timeout 0 and releases
 * at once.
 */
#include "snetcfg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "peer_process.h"
#include "platform/text.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;

class NetCfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named but not created; each test decides whether it exists.
    m_folder = env.Root() + "/network";
    ::setenv("VELMORA_NETCFG_DIR", m_folder.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VELMORA_NETCFG_DIR"); }

  // Whether another process could take the lock now.
  bool LockIsFree() {
    CNetCfg probe;
    std::u16string holder;
    bool free = probe.AcquireWriteLock(0, u"probe", holder) == NETCFG_S_OK;
    probe.ReleaseWriteLock();
    return free;
  }

  velmora::test::ScopedTestEnvironment env;
  std::string m_folder;
};

TEST_F(NetCfgTest, WithoutTheFolderThereIsNothingToLock) {
  std::unique_ptr<CNetCfg> netCfg;
  EXPECT_EQ(AcquireINetCfgWriteLock(netCfg), NETCFG_S_OK);
  ASSERT_TRUE(netCfg);
  EXPECT_FALSE(netCfg->HoldsLock());
  EXPECT_EQ(ReleaseINetCfgWriteLock(netCfg), NETCFG_S_OK);
  // Acquiring did not create the folder.
  EXPECT_FALSE(fs::exists(m_folder));
}

TEST_F(NetCfgTest, TakesTheFreeLockReadsTheInterfacesAndGivesItBack) {
  fs::create_directory(m_folder);
  std::unique_ptr<CNetCfg> netCfg;
  ASSERT_EQ(AcquireINetCfgWriteLock(netCfg), NETCFG_S_OK);
  ASSERT_TRUE(netCfg);
  EXPECT_TRUE(netCfg->HoldsLock());
  // The loopback interface is expected among those read.
  EXPECT_NE(std::find(netCfg->Interfaces().begin(), netCfg->Interfaces().end(), "lo"), netCfg->Interfaces().end());
  EXPECT_FALSE(LockIsFree());
  EXPECT_EQ(ReleaseINetCfgWriteLock(netCfg), NETCFG_S_OK);
  EXPECT_FALSE(netCfg);
  EXPECT_TRUE(LockIsFree());
}

TEST_F(NetCfgTest, AnInterfaceBeingChangedElsewhereNamesItsHolder) {
  fs::create_directory(m_folder);
  velmora::test::PeerProcess ifup("netcfg_lock_peer", {m_folder + "/ifstate.eth0"});
  // The peer prints this line only after taking the lock, so the test proceeds with the lock
  // surely held.
  ASSERT_EQ(ifup.ReadLine(), "locked");
  std::unique_ptr<CNetCfg> netCfg;
  // A locked interface makes the wrapper fail and leave the pointer empty; the lower-level call
  // below reports NETCFG_S_FALSE and the holder instead.
  EXPECT_EQ(AcquireINetCfgWriteLock(netCfg), NETCFG_E_NO_WRITE_LOCK);
  EXPECT_FALSE(netCfg);
  CNetCfg direct;
  std::u16string holder;
  EXPECT_EQ(direct.AcquireWriteLock(0, u"test", holder), NETCFG_S_FALSE);
  // The process name as /proc gives it, cut to 15 characters.
  EXPECT_EQ(holder, platform::Utf8ToUtf16("netcfg_lock_pee (pid " + std::to_string(ifup.Pid()) + ")"));
  EXPECT_FALSE(direct.HoldsLock());
  // The peer holds the lock until its input ends; closing the input lets it exit with 0.
  ifup.CloseInput();
  EXPECT_EQ(ifup.Wait(), 0);
  EXPECT_TRUE(LockIsFree());
}

TEST_F(NetCfgTest, TheStateLockHeldElsewhereIsTriedThenReported) {
  fs::create_directory(m_folder);
  velmora::test::PeerProcess ifup("netcfg_lock_peer", {m_folder + "/.ifstate.lock"});
  ASSERT_EQ(ifup.ReadLine(), "locked");
  CNetCfg netCfg;
  std::u16string holder;
  EXPECT_EQ(netCfg.AcquireWriteLock(120, u"test", holder), NETCFG_S_FALSE);
  EXPECT_NE(holder.find(u"(pid "), std::u16string::npos);
  ifup.CloseInput();
  EXPECT_EQ(ifup.Wait(), 0);
  // Once the peer is gone, acquiring with the default timeout succeeds.
  EXPECT_EQ(netCfg.AcquireWriteLock(kNetCfgLockTimeoutMs, u"test", holder), NETCFG_S_OK);
}

}  // namespace
