// The life of the process: start, wrong starts, orderly end, and being killed.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collector/reports/digest.h"
#include "tests/collector/support/child.h"
#include "tests/collector/support/raw_http.h"
#include "tests/collector/support/record.h"
#include "tests/support/temp_folder.h"

namespace quenor::collector::test {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  // Starts `clients` threads that post distinct bodies until a post fails.
  void StartSenders(const Collector& collector, int clients) {
    for (int i = 0; i < clients; ++i) {
      senders_.emplace_back([this, &collector, i] {
        const auto client = collector.NewClient();
        for (int n = 0;; ++n) {
          const std::string body = std::to_string(i) + ":" + std::to_string(n) + Noise(2'000, n);
          if (Post(*client, body) != 200) return;
          const std::lock_guard<std::mutex> lock(mutex_);
          acknowledged_.insert(Sha256Hex(body));
        }
      });
    }
  }

  void JoinSenders() {
    for (std::thread& sender : senders_) sender.join();
    senders_.clear();
  }

  // A wrong start: one line on standard error that names `named`, nothing on standard output.
  static void ExpectRefusal(const std::vector<std::string>& arguments, int exit_code,
                            const std::string& named) {
    Child child(arguments);
    const Ended ended = child.Wait();
    EXPECT_EQ(ended.exit_code, exit_code) << ended.err;
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(CountOf(ended.err, "\n"), 1) << ended.err;
    EXPECT_EQ(ended.err.rfind("quenor-collector: ", 0), 0u) << ended.err;
    EXPECT_NE(ended.err.find(named), std::string::npos) << ended.err;
  }

  TempFolder dir_;
  std::mutex mutex_;
  std::set<std::string> acknowledged_;
  std::vector<std::thread> senders_;
};

TEST_F(ProcessTest, TermAndIntEndItInOrder) {
  for (const int number : {SIGTERM, SIGINT}) {
    Collector collector(dir_ / "", Collector::Transport::kTls, {});
    ASSERT_EQ(Post(*collector.NewClient(), "body"), 200);

    collector.child().Signal(number);
    const Ended ended = collector.child().Wait();

    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_EQ(ended.out, "requests=1 accepted=1 failed=0 distinct=1 bytes=4\n");
    EXPECT_EQ(ended.err, "");
  }
}

TEST_F(ProcessTest, OpenConnectionsDoNotDelayTheEnd) {
  Collector collector(dir_ / "", Collector::Transport::kPlain, {});
  const auto keep_alive = collector.NewClient();
  ASSERT_EQ(Post(*keep_alive, "body"), 200);
  const RawClient silent(collector.port());
  const RawClient half_way(collector.port());
  half_way.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf");
  ASSERT_EQ(Post(*keep_alive, "again"), 200);

  const Ended ended = collector.Stop();

  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.out, "requests=2 accepted=2 failed=0 distinct=2 bytes=9\n");
}

TEST_F(ProcessTest, TermInTheMiddleKeepsEveryAcknowledgedMessage) {
  Collector collector(dir_ / "", Collector::Transport::kTls, {"--log", "-", "--out", dir_ / "out"});
  StartSenders(collector, 8);
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += collector.child().ReadLine().value() + "\n";

  const Ended ended = collector.Stop();
  JoinSenders();

  ASSERT_EQ(ended.exit_code, 0) << ended.err;
  lines += ended.out;
  const size_t closing = lines.rfind("requests=");
  ASSERT_TRUE(WriteWholeFile(dir_ / "log", lines.substr(0, closing)));
  std::set<std::string> recorded;
  for (const auto& line : ReadLog(dir_ / "log")) recorded.insert(line["sha256"].GetString());
  for (const std::string& sha256 : acknowledged_) EXPECT_EQ(recorded.count(sha256), 1u);
  EXPECT_EQ(FileNames(dir_ / "out").size(), recorded.size());
  EXPECT_NE(lines.substr(closing).find("distinct=" + std::to_string(recorded.size()) + " "),
            std::string::npos);
}

TEST_F(ProcessTest, KillInTheMiddleKeepsEveryAcknowledgedMessage) {
  Collector collector(dir_ / "", Collector::Transport::kTls,
                      {"--log", dir_ / "log", "--out", dir_ / "out"});
  StartSenders(collector, 8);
  // The collector's own count says when there is something to kill.
  const auto watcher = collector.NewClient();
  uint64_t accepted = 0;
  while (accepted < 200) {
    const httplib::Result stats = watcher->Get("/stats");
    ASSERT_TRUE(stats);
    accepted = ParseObject(stats->body)["accepted"].GetUint64();
  }

  collector.child().Signal(SIGKILL);
  collector.child().Wait();
  JoinSenders();

  std::set<std::string> logged;
  for (const auto& line : ReadLog(dir_ / "log", TornTail::kLeaveOut))
    logged.insert(line["sha256"].GetString());
  std::set<std::string> filed;
  for (const std::string& name : FileNames(dir_ / "out")) {
    if (name.find(".part") != std::string::npos) continue;
    const std::string sha256 = Sha256Hex(ReadWholeFile(dir_ / ("out/" + name)));
    EXPECT_EQ(name.substr(11, 16), sha256.substr(0, 16));
    filed.insert(sha256);
  }
  EXPECT_GE(logged.size(), 200u);
  for (const std::string& sha256 : acknowledged_) {
    EXPECT_EQ(logged.count(sha256), 1u);
    EXPECT_EQ(filed.count(sha256), 1u);
  }
}

TEST_F(ProcessTest, PortFileHoldsThePort) {
  Collector collector(dir_ / "", Collector::Transport::kPlain, {"--port-file", dir_ / "port"});

  EXPECT_EQ(ReadWholeFile(dir_ / "port"), std::to_string(collector.port()) + "\n");
  EXPECT_EQ(FileNames(dir_ / ""), std::vector<std::string>{"port"});
}

TEST_F(ProcessTest, HelpAndVersionAreNoFailures) {
  Child help({"--help"});
  const Ended helped = help.Wait();
  Child version({"--version"});
  const Ended told = version.Wait();

  EXPECT_EQ(helped.exit_code, 0);
  size_t at = 0;
  for (const char* const next : {"--listen", "--out", "--errinfo", "--misbehave", "Examples:"}) {
    EXPECT_NE(at = helped.out.find(next, at), std::string::npos) << next;
  }
  EXPECT_EQ(told.exit_code, 0);
  EXPECT_EQ(told.out.rfind("quenor-collector ", 0), 0u);
}

TEST_F(ProcessTest, PortInUseIsRefused) {
  Collector collector(dir_ / "", Collector::Transport::kPlain, {});
  const std::string address = "127.0.0.1:" + std::to_string(collector.port());

  ExpectRefusal({"--listen", address}, 69, address);
}

TEST_F(ProcessTest, AddressThatIsNotOursIsRefused) {
  ExpectRefusal({"--listen", "192.0.2.1:0"}, 69, "192.0.2.1:0");
}

TEST_F(ProcessTest, WrongUsageIsRefused) {
  ExpectRefusal({"--listen", "nowhere"}, 64, "nowhere");
  ExpectRefusal({"--bogus"}, 64, "--bogus");
}

TEST_F(ProcessTest, UnusableCertificatesAndKeysAreRefused) {
  CertificateAuthority authority(dir_.path(), "ca");
  const auto [cert, key, pin] = authority.Issue("server", "DNS:localhost");
  const std::string other_key = authority.Issue("other", "DNS:localhost").key_file;

  ExpectRefusal({"--cert", dir_ / "none.pem", "--key", key}, 66, dir_ / "none.pem");
  ExpectRefusal({"--cert", cert, "--key", dir_ / "none.pem"}, 66, dir_ / "none.pem");
  ExpectRefusal({"--cert", key, "--key", key}, 66, "certificate " + key);
  ExpectRefusal({"--cert", cert, "--key", cert}, 66, "private key " + cert);
  ExpectRefusal({"--cert", cert, "--key", other_key}, 66, "does not belong to");
  ASSERT_TRUE(WriteWholeFile(dir_ / "ed25519.pem",
                             "-----BEGIN PRIVATE KEY-----\n"
                             "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
                             "-----END PRIVATE KEY-----\n"));
  ExpectRefusal({"--cert", cert, "--key", dir_ / "ed25519.pem"}, 66, "does not belong to");
}

TEST_F(ProcessTest, OutputThatCannotBeMadeIsRefused) {
  ASSERT_TRUE(WriteWholeFile(dir_ / "file", ""));

  ExpectRefusal({"--out", dir_ / "file/out"}, 73, dir_ / "file/out");
  ExpectRefusal({"--log", dir_ / "none/log"}, 73, dir_ / "none/log");
  ExpectRefusal({"--port-file", dir_ / "none/port"}, 73, dir_ / "none/port");
}

}  // namespace
}  // namespace quenor::collector::test
