// Who is trusted, and in which version of HTTP it is spoken to.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/integration/http_client_fixture.h"
#include "tests/integration/support/scripted_server.h"
#include "tests/integration/support/servers.h"
#include "tests/support/fakes/recording_log.h"

namespace quenor::test {
namespace {

using State = HttpClient::State;

// Says in which version a request came, and by which connection.
constexpr char kSayHow[] =
    "location / { add_header x-protocol $server_protocol; add_header x-connection $connection;"
    " return 200 '{\"bytes_errinfo\":\"success\"}'; }";

class HttpClientTlsTest : public HttpClientTest {
 protected:
  NginxServer::Options Nginx(const Certificate* certificate, bool http2) const {
    NginxServer::Options options;
    options.certificate = certificate;
    options.http2 = http2;
    options.server_lines = kSayHow;
    return options;
  }

  // Sends to a server with this certificate and answers how it ended.
  State StateWith(const Certificate& certificate, const HttpDefaults& defaults) {
    ScriptedServer server(
        [](ScriptedServer::Connection& connection) {
          ReceivedRequest request;
          if (connection.ReadRequest(&request)) connection.Respond(200, "");
        },
        &certificate);
    const std::unique_ptr<HttpClient> client = MakeClient(defaults);
    return Send(client.get(), MakeRequest(server.Origin() + "/secret?key=1", "x")).state;
  }

  std::string OnlyLogLine() const {
    const std::vector<std::string> texts = RecordingLog::Texts(2);
    return texts.size() == 1 ? texts[0] : std::to_string(texts.size()) + " lines";
  }
};

// ---- Versions -----------------------------------------------------------------------------------

TEST_F(HttpClientTlsTest, SpeaksHttp2WhenEnabledAndOffered) {
  NginxServer server(Nginx(&certificate_, true));
  HttpClient::Config config;
  config.enable_http2 = true;
  const auto client = MakeClient(TrustingDefaults(), config);

  const Outcome outcome = Send(client.get(), MakeRequest(server.Origin() + "/", "x"));

  EXPECT_EQ(outcome.status(), 200) << server.Output();
  EXPECT_EQ(outcome.header("x-protocol"), "HTTP/2.0");
  EXPECT_EQ(outcome.body(), "{\"bytes_errinfo\":\"success\"}");
}

TEST_F(HttpClientTlsTest, SpeaksHttp11ToAServerWithoutHttp2) {
  NginxServer server(Nginx(&certificate_, false));
  HttpClient::Config config;
  config.enable_http2 = true;
  const auto client = MakeClient(TrustingDefaults(), config);

  EXPECT_EQ(Send(client.get(), MakeRequest(server.Origin() + "/", "x")).header("x-protocol"),
            "HTTP/1.1");
}

TEST_F(HttpClientTlsTest, Http11ClientNeverRidesOnAnHttp2Connection) {
  NginxServer server(Nginx(&certificate_, true));
  HttpClient::Config config;
  config.enable_http2 = true;
  const auto client2 = MakeClient(TrustingDefaults(), config);
  const auto client1 = MakeClient();

  const HttpClient::Request request = MakeRequest(server.Origin() + "/", "x");
  EXPECT_EQ(Send(client2.get(), request).header("x-protocol"), "HTTP/2.0");
  EXPECT_EQ(Send(client1.get(), request).header("x-protocol"), "HTTP/1.1");
}

TEST_F(HttpClientTlsTest, ClientsShareOneConnection) {
  NginxServer server(Nginx(&certificate_, false));
  std::set<std::string> connections;

  for (int i = 0; i < 5; ++i) {
    const auto client = MakeClient();
    connections.insert(
        Send(client.get(), MakeRequest(server.Origin() + "/", "x")).header("x-connection"));
  }

  EXPECT_EQ(connections.size(), 1u);
  EXPECT_NE(*connections.begin(), "");
}

TEST_F(HttpClientTlsTest, AThousandPostsShareFewHttp2Connections) {
  constexpr size_t kPosts = 1000;
  NginxServer server(Nginx(&certificate_, true));
  HttpClient::Config config;
  config.enable_http2 = true;
  const auto client = MakeClient(TrustingDefaults(), config);
  Exchanges exchanges;

  for (size_t i = 0; i < kPosts; ++i) {
    const auto request = MakeRequest(server.Origin() + "/" + std::to_string(i), "x");
    ASSERT_GE(client->SendRequest(request, exchanges.Note()), 1);
  }
  exchanges.WaitFor(kPosts);

  std::set<std::string> connections;
  for (const Outcome& outcome : exchanges.Take()) {
    EXPECT_EQ(outcome.status(), 200);
    EXPECT_EQ(outcome.header("x-protocol"), "HTTP/2.0");
    connections.insert(outcome.header("x-connection"));
  }
  EXPECT_LE(connections.size(), HttpDefaults().max_connections_per_host);
}

TEST_F(HttpClientTlsTest, Http11OpensNoMoreConnectionsThanAllowed) {
  NginxServer server(Nginx(&certificate_, false));
  HttpDefaults defaults = TrustingDefaults();
  defaults.max_connections_per_host = 2;
  const auto client = MakeClient(defaults);
  Exchanges exchanges;

  for (int i = 0; i < 100; ++i) {
    ASSERT_GE(client->SendRequest(MakeRequest(server.Origin() + "/", "x"), exchanges.Note()), 1);
  }
  exchanges.WaitFor(100);

  std::set<std::string> connections;
  for (const Outcome& outcome : exchanges.Take()) {
    EXPECT_EQ(outcome.status(), 200);
    connections.insert(outcome.header("x-connection"));
  }
  EXPECT_LE(connections.size(), 2u);
}

TEST_F(HttpClientTlsTest, Http2AnswerBeforeTheWholeBodyEndsTheExchange) {
  // nginx answers such a location without reading the body, and resets the stream.
  NginxServer server(Nginx(&certificate_, true));
  HttpClient::Config config;
  config.enable_http2 = true;
  const auto client = MakeClient(TrustingDefaults(), config);
  const HttpClient::Request request = MakeRequest(server.Origin() + "/", std::string(4 << 20, 'x'));

  const Outcome first = Send(client.get(), request);
  const Outcome second = Send(client.get(), MakeRequest(server.Origin() + "/", "x"));

  EXPECT_EQ(first.state, State::kCompleted);
  EXPECT_EQ(first.body(), "{\"bytes_errinfo\":\"success\"}");
  EXPECT_EQ(second.header("x-connection"), first.header("x-connection"));
}

TEST_F(HttpClientTlsTest, BodiesArriveWholeOverHttp2) {
  std::mutex mutex;
  std::multiset<std::string> received;
  ScriptedServer upstream([&](ScriptedServer::Connection& connection) {
    ReceivedRequest request;
    while (connection.ReadRequest(&request)) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        received.insert(request.body);
      }
      if (!connection.Respond(200, request.body)) return;
    }
  });
  NginxServer::Options options = Nginx(&certificate_, true);
  options.server_lines =
      "location / { proxy_http_version 1.1; proxy_pass " + upstream.Origin() + "; }";
  NginxServer server(options);
  HttpClient::Config config;
  config.enable_http2 = true;
  const auto client = MakeClient(TrustingDefaults(), config);
  std::string every_byte;
  for (int value = 0; value < 256; ++value) every_byte.push_back(static_cast<char>(value));
  const std::multiset<std::string> bodies = {"", every_byte, std::string(383 * 1024, 'b')};

  for (const std::string& body : bodies) {
    const Outcome outcome = Send(client.get(), MakeRequest(server.Origin() + "/", body));
    EXPECT_EQ(outcome.status(), 200);
    EXPECT_TRUE(outcome.body() == body) << body.size();
  }

  EXPECT_TRUE(received == bodies);
}

// ---- Trust --------------------------------------------------------------------------------------

TEST_F(HttpClientTlsTest, CertificateOfTheNamedAuthorityIsTrusted) {
  EXPECT_EQ(StateWith(certificate_, TrustingDefaults()), State::kCompleted);
}

TEST_F(HttpClientTlsTest, CertificateOfAnotherAuthorityIsRefused) {
  CertificateAuthority other(folder_.path(), "other");
  const Certificate certificate = other.Issue("server", "IP:127.0.0.1");

  EXPECT_EQ(StateWith(certificate, TrustingDefaults()), State::kFailed);

  const std::string line = OnlyLogLine();
  EXPECT_NE(line.find("http: cannot post to https://127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(line.find("HttpDefaults::ca_file"), std::string::npos) << line;
  EXPECT_EQ(line.find("key=1"), std::string::npos) << line;
}

TEST_F(HttpClientTlsTest, FolderOfAuthoritiesTakesThePlaceOfTheSystems) {
  const TempFolder trusted, others;
  const auto fill = [&](const TempFolder& folder, const CertificateAuthority& authority) {
    std::filesystem::copy_file(authority.ca_file(), folder.File("ca.pem"));
    ChildProcess rehash({"openssl", "rehash", folder.path()}, folder_.File("rehash.log"));
    return rehash.Wait();
  };
  ASSERT_EQ(fill(trusted, authority_), 0);
  ASSERT_EQ(fill(others, CertificateAuthority(folder_.path(), "other")), 0);
  HttpDefaults defaults;

  defaults.ca_folder = trusted.path();
  EXPECT_EQ(StateWith(certificate_, defaults), State::kCompleted);

  defaults.ca_folder = others.path();
  EXPECT_EQ(StateWith(certificate_, defaults), State::kFailed);
  EXPECT_NE(OnlyLogLine().find("HttpDefaults::ca_file"), std::string::npos) << OnlyLogLine();
}

TEST_F(HttpClientTlsTest, SystemAuthoritiesDoNotTrustTheTestsOwn) {
  EXPECT_EQ(StateWith(certificate_, HttpDefaults()), State::kFailed);
}

TEST_F(HttpClientTlsTest, ExpiredCertificateIsRefusedAndTheLogSaysWhatToDo) {
  const Certificate certificate = authority_.Issue("expired", "IP:127.0.0.1", -7200, -3600);

  EXPECT_EQ(StateWith(certificate, TrustingDefaults()), State::kFailed);

  const std::string line = OnlyLogLine();
  EXPECT_NE(line.find("/secret: certificate has expired; renew the server's certificate or check "
                      "this machine's clock"),
            std::string::npos)
      << line;
}

TEST_F(HttpClientTlsTest, CertificateOfTomorrowIsRefused) {
  const Certificate certificate = authority_.Issue("early", "IP:127.0.0.1", 86400, 2 * 86400);

  EXPECT_EQ(StateWith(certificate, TrustingDefaults()), State::kFailed);
  EXPECT_NE(OnlyLogLine().find("check this machine's clock"), std::string::npos) << OnlyLogLine();
}

TEST_F(HttpClientTlsTest, CertificateOfAnotherHostIsRefused) {
  const Certificate certificate = authority_.Issue("elsewhere", "DNS:elsewhere.example");

  EXPECT_EQ(StateWith(certificate, TrustingDefaults()), State::kFailed);
  EXPECT_NE(OnlyLogLine().find("use the name that the certificate is for"), std::string::npos)
      << OnlyLogLine();
}

TEST_F(HttpClientTlsTest, SameCauseIsLoggedOnce) {
  const Certificate certificate = authority_.Issue("expired", "DNS:localhost", -7200, -3600);
  NginxServer server(Nginx(&certificate, false));
  const auto client = MakeClient();

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Send(client.get(), MakeRequest(server.Origin() + "/", "x")).state, State::kFailed);
  }

  EXPECT_EQ(RecordingLog::Texts(2).size(), 1u);
}

TEST_F(HttpClientTlsTest, LogNeverShowsUserPasswordOrQueryOfAUrl) {
  const auto client = MakeClient();
  const std::string port = std::to_string(UnusedPort());

  Send(client.get(), MakeRequest("http://who:hush@127.0.0.1:" + port + "/p?token=t#f", "x"));

  const std::string line = OnlyLogLine();
  EXPECT_NE(line.find("http://127.0.0.1:" + port + "/p: "), std::string::npos) << line;
  for (const char* secret : {"who", "hush", "token", "#f"}) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(HttpClientTlsTest, PinnedKeyIsAcceptedAndAnyOtherRefused) {
  const Certificate spare = authority_.Issue("spare", "IP:127.0.0.1");
  HttpDefaults defaults = TrustingDefaults();
  defaults.pinned_public_keys = {spare.pin, certificate_.pin};
  EXPECT_EQ(StateWith(certificate_, defaults), State::kCompleted);

  defaults.pinned_public_keys = {spare.pin};
  EXPECT_EQ(StateWith(certificate_, defaults), State::kFailed);
  EXPECT_NE(OnlyLogLine().find("pinned_public_keys"), std::string::npos) << OnlyLogLine();
}

TEST_F(HttpClientTlsTest, ClientCertificateIsShownWhenGiven) {
  const Certificate mine = authority_.Issue("client", "DNS:client");
  NginxServer::Options options = Nginx(&certificate_, false);
  options.server_lines = "ssl_client_certificate " + authority_.ca_file() +
                         "; ssl_verify_client on;" + std::string(kSayHow);
  NginxServer server(options);
  HttpDefaults defaults = TrustingDefaults();

  const auto without = MakeClient(defaults);
  EXPECT_EQ(Send(without.get(), MakeRequest(server.Origin() + "/", "x")).status(), 400);
  defaults.client_certificate_file = mine.certificate_file;
  defaults.client_key_file = mine.key_file;
  const auto with = MakeClient(defaults);
  // Both are loaded: what becomes of the files is no matter.
  std::filesystem::remove(mine.certificate_file);
  std::filesystem::remove(mine.key_file);
  EXPECT_EQ(Send(with.get(), MakeRequest(server.Origin() + "/", "x")).status(), 200);
}

TEST_F(HttpClientTlsTest, NewDefaultsTakeEffectWithTheNextClient) {
  NginxServer server(Nginx(&certificate_, false));
  const HttpClient::Request request = MakeRequest(server.Origin() + "/", "x");
  const auto trusting = MakeClient();
  EXPECT_EQ(Send(trusting.get(), request).state, State::kCompleted);

  // The connection that is open must not serve a client that does not trust it.
  CertificateAuthority other(folder_.path(), "other");
  HttpDefaults defaults;
  defaults.ca_file = other.ca_file();
  const auto mistrusting = MakeClient(defaults);

  EXPECT_EQ(Send(mistrusting.get(), request).state, State::kFailed);
  EXPECT_EQ(Send(trusting.get(), request).state, State::kCompleted);
}

TEST_F(HttpClientTlsTest, PlainServerOnATlsUrlFails) {
  ScriptedServer server([](ScriptedServer::Connection& connection) {
    connection.Write("HTTP/1.1 200 OK\r\n\r\n");
    connection.HoldUntilClosed();
  });
  const auto client = MakeClient();

  const Outcome outcome =
      Send(client.get(), MakeRequest("https://127.0.0.1:" + std::to_string(server.port()), "x"));

  EXPECT_EQ(outcome.state, State::kFailed);
}

// ---- Descriptors --------------------------------------------------------------------------------

std::set<int> OpenDescriptors() {
  std::set<int> open;
  DIR* folder = opendir("/proc/self/fd");
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
  }
  open.erase(dirfd(folder));
  closedir(folder);
  return open;
}

const std::set<int> g_inherited = OpenDescriptors();  // Before main(): not the client's.

TEST_F(HttpClientTlsTest, EveryDescriptorIsClosedOnExec) {
  NginxServer server(Nginx(&certificate_, true));
  HttpClient::Config config;
  config.enable_http2 = true;
  const auto client = MakeClient(TrustingDefaults(), config);
  ASSERT_EQ(Send(client.get(), MakeRequest(server.Origin() + "/", "x")).status(), 200);

  size_t ours = 0;
  for (int fd : OpenDescriptors()) {
    if (g_inherited.count(fd) != 0) continue;
    ++ours;
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << fd;
  }
  EXPECT_GE(ours, 3u);  // The wake-up pair and the connection that is kept.
}

TEST_F(HttpClientTlsTest, DescriptorsStayBoundedOverManyServersAndFailures) {
  const auto client = MakeClient();
  Send(client.get(), MakeRequest("http://127.0.0.1:" + std::to_string(UnusedPort()), "x"));
  const size_t before = OpenDescriptors().size();

  for (int i = 0; i < 100; ++i) {
    ScriptedServer server(
        [i](ScriptedServer::Connection& connection) {
          ReceivedRequest request;
          if (i % 2 == 0 && connection.ReadRequest(&request)) connection.Respond(200, "");
          if (i % 2 == 0) connection.HoldUntilClosed();
        },
        &certificate_);
    Send(client.get(), MakeRequest(server.Origin() + "/", "x"));
  }

  EXPECT_LE(OpenDescriptors().size(), before + 32u + 1u);  // What may be kept, and one in use.
}

}  // namespace
}  // namespace quenor::test
