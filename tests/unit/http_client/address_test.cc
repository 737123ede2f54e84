#include "services/http_client_curl/address.h"

#include <gtest/gtest.h>

#include <string>

QUENOR_NAMESPACE_BEGIN
namespace http_address {
namespace {

HttpClient::Config Through(const std::string& host, const std::string& user = "",
                           const std::string& password = "") {
  HttpClient::Config config;
  config.SetSocks5Proxy(host, 1080, user, password);
  return config;
}

bool Mentions(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(UrlProblemTest, TakesWhatCanBeConnectedTo) {
  for (const char* url : {"https://collector.example/reports", "http://localhost", "HTTPS://H:1",
                          "https://[::1]:8443/", "https://[fe80::1%25eth0]/",
                          "https://user:pa%40ss@host/?x#y", "https://u%01:%0a@host/"}) {
    EXPECT_EQ(UrlProblem(url), "") << url;
  }
}

TEST(UrlProblemTest, SaysWhyAUrlCannotBeUsedAndShowsNothingOfIt) {
  const struct {
    std::string url;
    const char* reason;
  } cases[] = {
      {"", "cannot be used"},
      {"ftp://hidden/", "neither https nor http"},
      {"https://hidden:x/", "Port number"},
      {std::string("https://hidden\0/", 16), "holds a NUL"},
      {"https://hid%00den@host/", "holds %00"},
      {"https://u:hid%00den@host/", "holds %00"},
      {"https://hidden:pa@ss@host/", "Bad hostname"},
      {"https://hidden@[fe80::1%25a@b]/", "no interface's name"},
  };
  for (const auto& test : cases) {
    const std::string problem = UrlProblem(test.url);
    EXPECT_TRUE(Mentions(problem, test.reason)) << test.url << ": " << problem;
    EXPECT_TRUE(Mentions(problem, "; give https://HOST")) << problem;
    EXPECT_FALSE(Mentions(problem, "hid")) << problem;
  }
}

TEST(IsLoopbackTest, KnowsTheMachineItselfByItsNameAndAddresses) {
  for (const char* url : {"http://localhost/", "http://127.1.2.3:80/x", "http://[::1]:8080/"}) {
    EXPECT_TRUE(IsLoopback(url)) << url;
  }
  for (const char* url : {"http://128.0.0.1/", "http://localhost.example/", "http://[::2]/", ""}) {
    EXPECT_FALSE(IsLoopback(url)) << url;
  }
}

TEST(LoggableUrlTest, KeepsSchemeHostPortAndPathOnly) {
  EXPECT_EQ(LoggableUrl("https://me:pw@host:8443/a/b?token=t#f"), "https://host:8443/a/b");
  EXPECT_EQ(LoggableUrl("http://[fe80::1%25eth0]/x"), "http://[fe80::1%25eth0]/x");
}

TEST(LoggableUrlTest, ShowsNoUserOfAUrlWithOneOrThreeSlashes) {
  EXPECT_EQ(LoggableUrl("https:/me:pw@host/x"), "https://host/x");
  EXPECT_EQ(LoggableUrl("https:///me:pw@host/x"), "https://host/x");
}

TEST(LoggableUrlTest, IsPrintableWhateverThePathHolds) {
  EXPECT_EQ(LoggableUrl("https://host/\xc2\x9b\xff~"), "https://host/%C2%9B%FF~");
}

TEST(LoggableUrlTest, ShowsNothingOfWhatIsNoUrl) {
  EXPECT_EQ(LoggableUrl("me:pw@host"), "(no URL)");
  EXPECT_EQ(LoggableUrl("https://me:pw\n@host/"), "(no URL)");
}

TEST(ProxyProblemTest, TakesNamesAndAddresses) {
  for (const char* host : {"proxy.example", "a_b-c.d", "127.0.0.1", "::1", "[::1]", "fe80::1%eth0",
                           "[fe80::1%25eth0]", "fe80::1%25", "::ffff:1.2.3.4"}) {
    EXPECT_EQ(ProxyProblem(Through(host)), "") << host;
  }
  EXPECT_EQ(ProxyProblem(HttpClient::Config()), "");
}

TEST(ProxyProblemTest, RefusesAHostThatLibcurlWouldReadAsAnother) {
  for (const char* host : {"", "a%41", "a:b", "[::1", "::1]", "[]", "[host]", "fe80::1%", "::g",
                           "fe80::1%a@b", "fe80::1%25abcdefghijklmnop", "user@host", "a b"}) {
    EXPECT_TRUE(Mentions(ProxyProblem(Through(host)), "host or port")) << host;
  }
  EXPECT_NE(ProxyProblem(Through(std::string("::1\0", 4))), "");
}

TEST(ProxyProblemTest, RefusesCredentialsThatTheProtocolCannotCarry) {
  const std::string longest(255, 'x');
  const std::string nul("a\0b", 3);

  EXPECT_EQ(ProxyProblem(Through("h", longest, longest)), "");
  for (const std::string& bad : {longest + 'x', nul}) {
    EXPECT_TRUE(Mentions(ProxyProblem(Through("h", bad, "p")), "user or password"));
    EXPECT_TRUE(Mentions(ProxyProblem(Through("h", "u", bad)), "user or password"));
  }
}

TEST(ProxyUrlTest, PutsBracketsAroundAnAddressThatNeedsThem) {
  EXPECT_EQ(ProxyUrl(Through("::1")), "socks5h://[::1]:1080");
  EXPECT_EQ(ProxyUrl(Through("[::1]")), "socks5h://[::1]:1080");
  EXPECT_EQ(ProxyUrl(Through("host")), "socks5h://host:1080");
  EXPECT_EQ(ProxyUrl(HttpClient::Config()), "");
}

TEST(ProxyCredentialTest, EncodesThePercentSignOnly) {
  EXPECT_EQ(ProxyCredential("a%41+ :@/%"), "a%2541+ :@/%25");
}

}  // namespace
}  // namespace http_address
QUENOR_NAMESPACE_END
