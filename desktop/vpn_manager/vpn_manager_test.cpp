#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "testing/vpn_test_support.hpp"
#include "vpn_manager/vpn_manager.hpp"

namespace zarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FreePort;
using testing::ListenOn;
using testing::ReadFile;
using testing::TestManagerOptions;

// The defaults give the plain case, so a test names just what it varies. The group name is fixed
// and distinctive so that a search can show it never reaches the generated text.
VpnConfig Config(std::string protocol = "tcp", std::string token = "tok", bool global = false) {
  VpnConfig c;
  c.domain = "node1.example.com";
  c.port = "443";
  c.group_name = "香港节点";
  c.agent_protocol = std::move(protocol);
  c.user_token = std::move(token);
  c.global_mode = global;
  return c;
}

// Pins the whole layout: keys in alphabetical order, two-space indent and no newline at the end.
// "WS" comes out as "ws", domain and port are joined with a colon, and the port of the local
// listener is a number while the token is a string.
TEST(GenerateConfigTest, ByteExactText) {
  auto text = VpnManager::generate_torva_config(Config("WS", "tok", false));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"client\": {\n"
            "    \"encrypt\": true,\n"
            "    \"protocol\": \"ws\",\n"
            "    \"routing\": {\n"
            "      \"builtin_mode\": true,\n"
            "      \"routing_mode\": \"foreign_direct\"\n"
            "    },\n"
            "    \"server_addr\": \"node1.example.com:443\",\n"
            "    \"socks5_port\": 5080,\n"
            "    \"token\": \"tok\"\n"
            "  },\n"
            "  \"log_level\": \"info\"\n"
            "}");
}

TEST(GenerateConfigTest, FieldsTable) {
  struct Case {
    VpnConfig config;
    std::string expected_fragment;
  } cases[] = {
      {Config("QUIC"), "\"protocol\": \"quic\""},
      {Config("tcp", "tok", true), "\"routing_mode\": \"all_proxy\""},
      {Config("tcp", "a\"b\\c\n\x01"), "\"token\": \"a\\\"b\\\\c\\n\\u0001\""},
      {Config("tcp", "令牌"), "\"token\": \"令牌\""},
  };
  for (const auto& c : cases) {
    auto text = VpnManager::generate_torva_config(c.config);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(c.expected_fragment), std::string::npos) << *text;
    EXPECT_EQ(text->find("香港"), std::string::npos);  // the group name is written nowhere
  }
}

// The byte 0xff can't occur in UTF-8, so the writer has to report an error instead of emitting
// broken JSON.
TEST(GenerateConfigTest, InvalidUtf8FailsWithTheWritersText) {
  auto text = VpnManager::generate_torva_config(Config("tcp", "\xff"));
  ASSERT_FALSE(text.ok());
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test; the writer's own wording after the prefix is left open.
  EXPECT_EQ(text.error().rfind("生成配置失败: ", 0), 0u) << text.error();
}

TEST(TempFileTest, PrivateExclusiveAndGoneWhenDropped) {
  std::string path;
  {
    auto f = TempFile::Create();
    ASSERT_TRUE(f.ok()) << f.error();
    path = f->path();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // In a folder of our own that no other user may list.
    const fs::path dir = fs::path(path).parent_path();
    EXPECT_EQ(dir, fs::temp_directory_path() / fmt::format("zarvik-{}", ::getuid()));
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700);
    ASSERT_TRUE(f->Write("hello").ok());
    EXPECT_EQ(ReadFile(path), "hello");
    auto g = TempFile::Create();
    ASSERT_TRUE(g.ok());
    EXPECT_NE(g->path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempFileTest, LeftoversOfEarlierRunsAreDeletedUnlessACoreReadsThem) {
  auto dir = PrivateTempDir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  for (const auto& e : fs::directory_iterator(*dir)) fs::remove(e.path());  // notes of earlier tests
  // What a killed app leaves: its file, and the file of a core still running.
  const std::string left = *dir + "/config-left0001";
  const std::string used = *dir + "/config-used0001";
  torva::testing::WriteFile(left, R"({"client": {"token": "secret"}})");
  torva::testing::WriteFile(used, R"({"client": {"token": "secret"}})");
  auto core = ChildProcess::Spawn(ZARVIK_FAKE_CORE, {"-config", used});
  ASSERT_TRUE(core.ok()) << core.error();
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(used + ".seen"); }));
  fs::remove(used + ".seen");

  EXPECT_EQ(RemoveStaleConfigFiles(), 1);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(used));
  ASSERT_TRUE(core->Kill().ok());
  core->Wait();
  EXPECT_EQ(RemoveStaleConfigFiles(), 1);
  EXPECT_FALSE(fs::exists(used));
}

TEST(TempFileTest, AFolderOfAnyoneElseIsRefused) {
  auto dir = PrivateTempDir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  // Too open: made private again.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  ASSERT_TRUE(PrivateTempDir().ok());
  struct stat st;
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  // A link in its place (someone else's folder, say) is not followed.
  fs::remove_all(*dir);
  const std::string elsewhere = testing::TempDir();
  fs::create_directory_symlink(elsewhere, *dir);
  auto refused = TempFile::Create();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("is not a folder of this user"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(*dir);
}

TEST(UuidTest, VersionFourLowercase) {
  // The third group starts with the version digit 4. The fourth starts with 8, 9, a or b, since
  // its top two bits are fixed at 10.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUuidV4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 100 means that no identifier came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(PortProbeTest, ListenerMakesThePortBusy) {
  const std::uint16_t port = FreePort();
  EXPECT_FALSE(VpnManager::is_port_in_use(port));
  {
    int fd = ListenOn(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(VpnManager::is_port_in_use(port));
    ::close(fd);
  }
  EXPECT_FALSE(VpnManager::is_port_in_use(port));
}

// The lookup tries paths relative to the working directory, which belongs to the whole process.
// The fixture therefore remembers it and restores it on destruction, even after a failed
// assertion, so later tests are unaffected.
class FindCoreTest : public ::testing::Test {
 protected:
  FindCoreTest() : dir_(testing::TempDir()), old_cwd_(fs::current_path()) {}
  ~FindCoreTest() override { fs::current_path(old_cwd_); }

  std::string dir_;
  fs::path old_cwd_;
  std::ostringstream out_, err_;
  Console console_{out_, err_};
};

// Candidates are added from the lowest priority to the highest, and each new file must win over
// those already there. The order is: resources directory, platform name in the working directory,
// then the generic name.
TEST_F(FindCoreTest, ResourcesThenWorkingDirectoryThenError) {
  VpnManagerOptions options;
  // A fixed descriptor makes the names and the error text the same on whatever platform the test
  // is built for.
  options.core = {"torva-client-darwin", "macOS (torva-client-darwin)"};
  VpnManager manager(console_, options);
  const fs::path app = fs::path(dir_) / "app";
  const fs::path cwd = fs::path(dir_) / "cwd";
  fs::create_directories(app / "resources" / "bin");
  fs::create_directories(cwd);
  fs::current_path(cwd);
  AppHandle handle{app.string()};

  auto missing = manager.find_torva_client_path(&handle);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "找不到macOS (torva-client-darwin)平台的torva客户端程序");

  // One byte without execute permission is enough: the lookup asks whether the file exists, not
  // whether it can run. The temporary stream closes at the end of the statement, before the
  // lookup.
  std::ofstream(cwd / "torva-client").put('x');
  EXPECT_EQ(*manager.find_torva_client_path(&handle), "./torva-client");
  std::ofstream(cwd / "torva-client-darwin").put('x');
  EXPECT_EQ(*manager.find_torva_client_path(&handle), "./torva-client-darwin");
  std::ofstream(app / "resources" / "bin" / "torva-client-darwin").put('x');
  EXPECT_EQ(*manager.find_torva_client_path(&handle),
            (app / "resources" / "bin" / "torva-client-darwin").string());
  // Without an application handle only the working directory counts.
  EXPECT_EQ(*manager.find_torva_client_path(nullptr), "./torva-client-darwin");
}

TEST(BuildLayoutTest, CoreSitsInResourcesBinBesideTheApp) {
  // The build links bin/resources/bin/torva-client for bin/zarvik.
  const fs::path core = fs::path(TORVA_BIN_DIR) / "resources" / "bin" / "torva-client";
  if (!fs::exists(fs::path(TORVA_BIN_DIR) / "torva-client")) GTEST_SKIP() << "no torva-client built";
  // The existence check follows links, so a dangling link fails here too.
  ASSERT_TRUE(fs::exists(core));
  std::ostringstream out, err;
  Console console(out, err);
  VpnManager manager(console);
  AppHandle app{TORVA_BIN_DIR};
  EXPECT_EQ(*manager.find_torva_client_path(&app), core.string());
}

// --- connect / disconnect with a stand-in core ----------------------------

class ConnectTest : public ::testing::Test {
 protected:
  ConnectTest() { config_.socks_port = FreePort(); }

  // Builds the manager in place because it can't be copied. A second call in one test would
  // destroy the first manager, and so stop its core, before creating the next.
  VpnManager& Manager(VpnManagerOptions options) {
    manager_.emplace(console_, std::move(options));
    return *manager_;
  }

  VpnConfig config_ = Config();
  std::ostringstream out_, err_;
  Console console_{out_, err_};
  // Declared last and so destroyed first: the destructor may stop a core and print, which needs
  // the console and its streams alive.
  std::optional<VpnManager> manager_;
};

TEST_F(ConnectTest, StartsTheCoreWithItsFileAndStopsIt) {
  VpnManager& m = Manager(TestManagerOptions(ZARVIK_FAKE_CORE));
  auto id = m.connect(config_);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE(m.is_process_running());
  EXPECT_EQ(m.get_connection_id(), *id);

  const std::string path = *m.config_file_path();
  const std::string seen = ReadFile(path + ".seen");
  fs::remove(path + ".seen");
  const std::string expected_text = *VpnManager::generate_torva_config(config_);
  // The report shows what the child really received: the path as its argument, both output streams
  // on the null device, and the file's content, which must be unmasked.
  EXPECT_EQ(seen, "args=-config " + path + "\nstdout_null=1\nstderr_null=1\n---\n" + expected_text);

  // The printed copy masks the token.
  VpnConfig masked = config_;
  masked.user_token = kMaskedToken;
  EXPECT_NE(out_.str().find("=== Torva VPN 配置文件 ===\n" +
                            *VpnManager::generate_torva_config(masked) +
                            "\n========================\n"),
            std::string::npos)
      << out_.str();
  // Searched with its quotes, because the bare letters also occur in the key "token".
  EXPECT_EQ(out_.str().find("\"tok\""), std::string::npos);

  ASSERT_TRUE(m.disconnect().ok());
  EXPECT_FALSE(m.is_process_running());
  EXPECT_FALSE(m.get_connection_id().has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(out_.str().find("正在关闭torva进程...\ntorva进程已关闭\nVPN连接已断开\n"),
            std::string::npos)
      << out_.str();
}

TEST_F(ConnectTest, SecondConnectIsRefusedBeforeAnySweep) {
  VpnManager& m = Manager(TestManagerOptions(ZARVIK_FAKE_CORE));
  auto first = m.connect(config_);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string path = *m.config_file_path();
  // A stray that the sweep would report if it ran.
  testing::Stray stray;
  // Drops the first connect's output, so the empty text expected below speaks for the second call
  // alone: it was refused before the sweep could print.
  out_.str("");
  auto second = m.connect(config_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "已有活跃连接");
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(stray.Running());
  // A refused connect must leave the running connection's identifier and file untouched.
  EXPECT_EQ(m.get_connection_id(), *first);
  EXPECT_EQ(*m.config_file_path(), path);
  fs::remove(path + ".seen");
  ASSERT_TRUE(m.disconnect().ok());
}

TEST_F(ConnectTest, BusyPortIsRefusedAfterTheSweepAndLeavesNoFile) {
  VpnManager& m = Manager(TestManagerOptions(ZARVIK_FAKE_CORE));
  // The listener belongs to the test process, which is no proxy core, so the sweep can't free the
  // port.
  int fd = ListenOn(config_.socks_port);
  ASSERT_GE(fd, 0);
  const auto before = testing::TempEntries();
  auto r = m.connect(config_);
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("端口 {} 已被占用，请等待或重启应用", config_.socks_port));
  EXPECT_EQ(testing::TempEntries(), before);
  EXPECT_FALSE(m.get_connection_id().has_value());
  EXPECT_FALSE(m.config_file_path().has_value());
}

TEST_F(ConnectTest, CoreThatEndsAtOnceEmptiesEverySlot) {
  // This program starts successfully and exits at once, so the failure comes from the check after
  // the start, not from the start itself.
  VpnManager& m = Manager(TestManagerOptions("/bin/false"));
  const auto before = testing::TempEntries();
  auto r = m.connect(config_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "torva客户端启动失败");
  EXPECT_FALSE(m.is_process_running());
  EXPECT_FALSE(m.get_connection_id().has_value());
  EXPECT_FALSE(m.config_file_path().has_value());
  EXPECT_EQ(testing::TempEntries(), before);
  // A core that died early goes through the same closing steps as a disconnect, with the same
  // printed lines.
  EXPECT_NE(out_.str().find("正在关闭torva进程...\ntorva进程已关闭\nVPN连接已断开\n"),
            std::string::npos);
  EXPECT_EQ(err_.str(), "");  // an ended child is no kill failure
}

TEST_F(ConnectTest, MissingCoreDeletesTheFileAndChangesNoSlot) {
  VpnManagerOptions options = TestManagerOptions("");
  // Without a fixed executable, connect has to use the real lookup.
  options.executable.reset();
  options.core = {"torva-client-nowhere", "Linux (torva-client-nowhere)"};
  VpnManager& m = Manager(options);
  const auto before = testing::TempEntries();
  auto r = m.connect(config_, nullptr);
  // ./torva-client may exist in the working directory of a developer.
  if (r.ok()) GTEST_SKIP() << "a ./torva-client is in the working directory";
  EXPECT_EQ(r.error(), "找不到Linux (torva-client-nowhere)平台的torva客户端程序");
  EXPECT_EQ(testing::TempEntries(), before);
  EXPECT_FALSE(m.get_connection_id().has_value());
}

TEST_F(ConnectTest, UnstartableCoreGivesTheSystemsText) {
  // A given executable bypasses the lookup, so the bad path reaches the start itself and yields
  // the system's error 2 instead of the "not found" text.
  VpnManager& m = Manager(TestManagerOptions("/nonexistent/torva-client"));
  auto r = m.connect(config_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "启动torva客户端失败: No such file or directory (os error 2)");
  EXPECT_FALSE(m.config_file_path().has_value());
}

TEST_F(ConnectTest, CoreEndedFromOutsideKeepsTheIdentifierAndAllowsANewConnect) {
  VpnManager& m = Manager(TestManagerOptions(ZARVIK_FAKE_CORE));
  auto first = m.connect(config_);
  ASSERT_TRUE(first.ok());
  const std::string old_path = *m.config_file_path();
  fs::remove(old_path + ".seen");
  // Linux keeps 15 characters of a command name, so the last letter of "zarvik_fake_core" is cut
  // off.
  testing::KillChildrenNamed("zarvik_fake_cor");
  ASSERT_TRUE(testing::WaitUntil([&] { return !m.is_process_running(); }));
  // Noticing that the core has ended doesn't clear the identifier; it stays until a disconnect or
  // a new connect replaces it.
  EXPECT_EQ(m.get_connection_id(), *first);

  // No disconnect comes first: a stored child that has ended doesn't count as an active
  // connection.
  auto second = m.connect(config_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(fs::exists(old_path));  // the replaced file is deleted
  fs::remove(*m.config_file_path() + ".seen");
  ASSERT_TRUE(m.disconnect().ok());
}

TEST_F(ConnectTest, DisconnectWithNothingStored) {
  VpnManager& m = Manager(TestManagerOptions(ZARVIK_FAKE_CORE));
  ASSERT_TRUE(m.disconnect().ok());
  // With no child stored, the two lines about closing the process are left out.
  EXPECT_EQ(out_.str(), "VPN连接已断开\n");
}

// --- the stray sweep, with real proxy cores -------------------------------

TEST_F(ConnectTest, SweepKillsStrayCoresAndPauses) {
  if (!testing::HaveTorvaClient()) GTEST_SKIP() << "no torva-client built";
  VpnManager& m = Manager(TestManagerOptions(ZARVIK_FAKE_CORE));
  testing::Stray a, b;
  m.cleanup_torva_processes();
  EXPECT_TRUE(testing::WaitUntil([&] { return !a.Running() && !b.Running(); }));
  const std::string out = out_.str();
  // Each process is looked up by its own PID, so the test doesn't depend on the order in which the
  // sweep finds them.
  for (pid_t pid : {a.pid(), b.pid()}) {
    EXPECT_NE(out.find(fmt::format("发现残留的torva进程: PID={}, Name=torva-client\n", pid)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(fmt::format("已清理torva进程: PID={}\n", pid)), std::string::npos);
  }
  EXPECT_NE(out.find("清理了 2 个残留的torva进程\n"), std::string::npos);
}

TEST_F(ConnectTest, SweepLeavesOtherProgramsAlone) {
  VpnManager& m = Manager(TestManagerOptions(ZARVIK_FAKE_CORE));
  // Named like a core by its command name, but not a core binary.
  testing::Stray impostor(testing::Stray::kImpostor);
  m.cleanup_torva_processes();
  EXPECT_TRUE(impostor.Running());
  // A sweep that finds nothing prints nothing, not even a count of zero.
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ConnectTest, StrayHoldingThePortIsSweptAndTheConnectGoesOn) {
  if (!testing::HaveTorvaClient()) GTEST_SKIP() << "no torva-client built";
  VpnManagerOptions options = TestManagerOptions(ZARVIK_FAKE_CORE);
  options.sweep_pause = 1s;  // the killed core's port is free again by then
  VpnManager& m = Manager(options);
  testing::Stray stray(testing::Stray::kCore, config_.socks_port);
  // Waits until the stray really listens; otherwise connect could find the port free and the test
  // would prove nothing.
  ASSERT_TRUE(testing::WaitUntil([&] { return VpnManager::is_port_in_use(config_.socks_port); }, 10s));
  auto id = m.connect(config_);
  // Success depends on the order inside connect: the sweep and its pause come before the port
  // check, which would otherwise refuse the port.
  ASSERT_TRUE(id.ok()) << id.error() << out_.str();
  EXPECT_FALSE(stray.Running());
  fs::remove(*m.config_file_path() + ".seen");
  ASSERT_TRUE(m.disconnect().ok());
}

}  // namespace
}  // namespace zarvik
