// Hosts, URLs and origins: what was given, and what became of it.
#include <gtest/gtest.h>

#include <string>

#include "services/http_client_curl/address.h"
#include "services/http_client_curl/rules/connect_to.h"

QUENOR_NAMESPACE_BEGIN
namespace http_address {
namespace {

struct Case {
  const char* input;
  const char* result;   // Empty: unchanged.
  const char* problem;  // Part of it; empty: none.
};

TEST(AsciiUrlTest, ConvertsTheHostAndNothingElse) {
  const Case cases[] = {
      {"https://collector.example/reports", "", ""},
      {"https://h%41/%C3", "", ""},
      {"https://host/\xc3\xbc?\xc3\xbc#\xc3\xbc", "", ""},
      {"https://b\xc3\xbc"
       "cher.example/\xc3\xbc?",
       "https://xn--bcher-kva.example/\xc3\xbc?", ""},
      {"https://B\xc3\x9c"
       "CHER.Example:8443",
       "https://xn--bcher-kva.example:8443", ""},
      {"https://bu\xcc\x88"
       "cher.example/",
       "https://xn--bcher-kva.example/", ""},
      {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example/", ""},
      {"https://u:p\xc3\xbc@b\xc3\xbc"
       "cher.example/",
       "https://u:p\xc3\xbc@xn--bcher-kva.example/", ""},
      {"https:///b\xc3\xbc"
       "cher.example/a@b",
       "https:///xn--bcher-kva.example/a@b", ""},
      {"https://fa\xc3\x9f.example/", "https://xn--fa-hia.example/", ""},  // Not "fass".
      {"https://\xe4\xbe\x8b\xe3\x81\x88\xe3\x80\x82\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88/",
       "https://xn--r8jz45g.xn--zckzah/", ""},  // An ideographic full stop parts labels.
      {"https://b\xc3\xbc"
       "cher.example./",
       "https://xn--bcher-kva.example./", ""},
      {"https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", "https://127.0.0.1/", ""},  // Wide.
      // "a/c" in one letter would end the host.
      {"https://\xe2\x84\x80.example/", "", "no international name (IDN2_DISALLOWED)"},
      {"https://host\xef\xbc\x8f.example/", "", "no international name"},  // A wide slash.
      {"https://\xe2\x98\x83.example/", "", "no international name"},
      {"https://b\xfc"
       "cher.example/",
       "", "IDN2_ENCODING_ERROR"},
      {"https://a\xcc\xb8-\xe2\x80\xae.example/", "", "no international name"},
  };
  for (const Case& test : cases) {
    std::string ascii = "old";
    const std::string problem = AsciiUrl(test.input, &ascii);
    EXPECT_EQ(ascii, *test.problem != '\0' ? ascii : test.result) << test.input;
    EXPECT_EQ(problem.empty(), *test.problem == '\0') << test.input << ": " << problem;
    EXPECT_NE(problem.find(test.problem), std::string::npos) << test.input << ": " << problem;
    EXPECT_EQ(UrlProblem(test.input).empty(), problem.empty()) << test.input;
  }
}

TEST(AsciiUrlTest, IsLoggedAsTheNameThatIsAskedFor) {
  EXPECT_EQ(LoggableUrl("https://b\xc3\xbc"
                        "cher.example/\xc3\xbc"),
            "https://xn--bcher-kva.example/%C3%BC");
}

TEST(AsciiUrlTest, IsAProxysNameToo) {
  HttpClient::Config config;
  config.SetSocks5Proxy(
      "b\xc3\xbc"
      "cher.example",
      1080, "", "");
  EXPECT_EQ(ProxyProblem(config), "");
  EXPECT_EQ(ProxyUrl(config), "socks5h://xn--bcher-kva.example:1080");
  config.SetSocks5Proxy("\xe2\x84\x80.example", 1080, "", "");
  EXPECT_NE(ProxyProblem(config), "");
}

TEST(OriginTest, IsTheSameForAllThatMeanIt) {
  const Case cases[] = {
      {"HTTPS://Host", "https://host:443", ""},
      {"http://host/", "http://host:80", ""},
      {"https://host:00443", "https://host:443", ""},
      {"https://host:8443", "https://host:8443", ""},
      {"https://host.", "https://host.:443", ""},  // Another name, to libcurl too.
      {"https://B\xc3\x9c"
       "CHER.example",
       "https://xn--bcher-kva.example:443", ""},
      {"https://XN--bcher-kva.example", "https://xn--bcher-kva.example:443", ""},
      {"https://0x7f.1", "https://127.0.0.1:443", ""},
      {"https://[2001:DB8:0::1]:1", "https://[2001:db8::1]:1", ""},
      {"https://[::FFFF:1.2.3.4]", "https://[::ffff:1.2.3.4]:443", ""},
      {"https://[FE80::0001%25eth0]", "https://[fe80::1%eth0]:443", ""},
      {"https://[fe80::1%ETH0]", "https://[fe80::1%ETH0]:443", ""},  // Interfaces have capitals.
      {"", "", "cannot be used"},
      {"host", "", "cannot be used"},
      {"ftp://host", "", "neither https nor http"},
      {"https://hidden@host", "", "has a user; leave it out; give https://"},
      {"https://@host", "", "has a user"},
      {"https://host/hidden", "", "has a path"},
      {"https://host?", "", "has a query or fragment"},
      {"https://host/#hidden", "", "has a query or fragment"},
      {"https://\xe2\x84\x80.example", "", "no international name"},
  };
  for (const Case& test : cases) {
    std::string origin;
    const std::string problem = GivenOrigin(test.input, &origin);
    EXPECT_EQ(origin, test.result) << test.input;
    EXPECT_EQ(problem.empty(), *test.problem == '\0') << test.input << ": " << problem;
    EXPECT_NE(problem.find(test.problem), std::string::npos) << test.input << ": " << problem;
    EXPECT_EQ(problem.find("hidden"), std::string::npos) << problem;
    EXPECT_EQ(problem.empty() ? OriginOf(test.input) : "", test.result);
  }
  EXPECT_EQ(OriginOf("https://u:p@Host/a?b#c"), "https://host:443");
}

TEST(ConnectToTest, IsTakenAsLibcurlWantsItOrRefused) {
  const Case cases[] = {
      {"Host:443:10.0.0.1", "host:443:10.0.0.1:443", ""},
      {"host:443:10.0.0.1:8443", "host:443:10.0.0.1:8443", ""},
      {"b\xc3\xbc"
       "cher.example:80:[::1]",
       "xn--bcher-kva.example:80:[::1]:80", ""},
      {"[2001:DB8:0::1]:443:[::1]:1", "[2001:db8::1]:443:[::1]:1", ""},
      {"host:443:[FE80::1%25eth0]", "host:443:[fe80::1%eth0]:443", ""},
      {"", "", "host is empty or malformed"},
      {":443:10.0.0.1", "", "host is empty"},
      {"*:443:10.0.0.1", "", "host is empty or malformed"},
      {"::1:443:10.0.0.1", "", "host is empty"},
      {"[::1:443:10.0.0.1", "", "host is empty"},
      {"[::g]:443:10.0.0.1", "", "no IPv6 address"},
      {"[fe80::1%eth0]:443:10.0.0.1", "", "has a zone"},
      {"host", "", "the port of host"},
      {"host::10.0.0.1", "", "the port of host"},
      {"host:0:10.0.0.1", "", "the port of host"},
      {"host:65536:10.0.0.1", "", "the port of host"},
      {"host:443", "", "is no address"},
      {"host:443:", "", "is no address"},
      {"host:443:other", "", "is no address"},
      {"host:443:::1", "", "is no address"},
      {"host:443:[10.0.0.1]", "", "is no address"},
      {"host:443:10.0.0.1:", "", "leads to is malformed"},
      {"host:443:10.0.0.1:1:2", "", "leads to is malformed"},
      {"ho\nst:443:10.0.0.1", "", "host is empty or malformed"},
  };
  for (const Case& test : cases) {
    std::string text;
    const std::string problem = http_names::ConnectTo(test.input, &text);
    EXPECT_EQ(text, test.result) << test.input << ": " << problem;
    EXPECT_EQ(problem.empty(), *test.problem == '\0') << test.input << ": " << problem;
    EXPECT_NE(problem.find(test.problem), std::string::npos) << test.input << ": " << problem;
    EXPECT_EQ(problem.find("connect_to: "), problem.empty() ? std::string::npos : 0);
    EXPECT_EQ(problem.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace http_address
QUENOR_NAMESPACE_END
