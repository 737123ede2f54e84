#include "cli/options/addresses.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/fatal.h"

namespace quenor::cli {
namespace {

// What CheckUrl() says against the URL; empty when it has no objection.
std::string Objection(const std::string& url) {
  try {
    CheckUrl(url);
    return "";
  } catch (const Fatal& fatal) {
    EXPECT_EQ(kExitUsage, fatal.exit_code());
    return fatal.what();
  }
}

std::string Socks5Objection(const std::string& text) {
  try {
    ParseSocks5(text);
    return "";
  } catch (const Fatal& fatal) {
    EXPECT_EQ(kExitUsage, fatal.exit_code());
    return fatal.what();
  }
}

bool Mentions(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(CheckUrlTest, TakesWholeHttpAndHttpsUrls) {
  for (const char* url :
       {"https://collector.example/reports", "http://localhost", "HTTPS://H", "http://a_b.c-d:1",
        "https://127.0.0.1:65535/x?y=z#f", "https://[::1]:8443/", "https://[fe80::1%25eth0]/",
        "https://[fe80::1%eth0]/", "https://[fe80::1%25]/", "https://user:pa%40ss@host/",
        "https://host?query", "https://host/%20\xc3\xa4"}) {
    EXPECT_EQ("", Objection(url)) << url;
  }
}

TEST(CheckUrlTest, NamesWhatIsWrongAndWhatToDo) {
  const struct {
    const char* url;
    const char* reason;
  } cases[] = {
      {"", "it is empty"},
      {"collector.example/reports", "no scheme"},
      {"ftp://host/", "neither https nor http"},
      {"://host/", "neither https nor http"},
      {"https://", "no host"},
      {"https:///reports", "no host"},
      {"https://:443/", "no host"},
      {"https://host:/", "port"},
      {"https://host:0/", "port"},
      {"https://host:65536/", "port"},
      {"https://host:0x1/", "port"},
      {"https://host:-1/", "port"},
      {"https://a b/", "blank"},
      {"https://host/a b", "blank"},
      {"https://host/\n", "control byte"},
      {"https://ho\x7fst/", "control byte"},
      {"https://::1/", "told apart"},
      {"https://[::1/", "told apart"},
      {"https://[::1]8443/", "told apart"},
      {"https://[::g]/", "no IPv6 address"},
      {"https://[]/", "no host"},
      {"https://[fe80::1%]/", "no IPv6 address"},
      {"https://[fe80::1%25a$b]/", "no IPv6 address"},
      {"https://[fe80::1%abcdefghijklmnop]/", "no IPv6 address"},
      {"https://user:pa@ss@host/", "write it as %40"},
      {"https://user%00:pass@host/", "holds %00"},
      {"https://ex\xc3\xa4mple.de/", "xn--"},
      {"https://h\x80/", "xn--"},
      {"https://ho\"st/", "holds '\"'"},
  };
  for (const auto& test : cases) {
    const std::string line = Objection(test.url);
    EXPECT_TRUE(Mentions(line, test.reason)) << test.url << ": " << line;
    EXPECT_TRUE(Mentions(line, "give --url")) << line;
    EXPECT_EQ(std::string::npos, line.find('\n')) << line;
  }
}

TEST(CheckUrlTest, RefusesAHostThatNoResolverTakes) {
  EXPECT_EQ("", Objection("https://" + std::string(253, 'a') + "/"));
  EXPECT_TRUE(Mentions(Objection("https://" + std::string(254, 'a') + "/"), "253"));
}

TEST(CheckUrlTest, NeverPrintsAPassword) {
  EXPECT_FALSE(Mentions(Objection("https://me:secret@host:0/"), "secret"));
  EXPECT_FALSE(Mentions(Objection("me:secret@host"), "secret"));
}

TEST(CheckUrlTest, NeverPrintsAPasswordThatEndsTheHost) {
  for (const char* url :
       {"https://me:sec/secret@host/", "https://me:sec?secret@host/", "https://me:sec#secret@host/",
        "https:/me:secret@host/", "https:///me:secret@host/", "me:secret://secret@host"}) {
    const std::string line = Objection(url);
    EXPECT_NE("", line) << url;
    EXPECT_FALSE(Mentions(line, "secret")) << line;
    EXPECT_TRUE(Mentions(line, "***@host")) << line;
  }
}

TEST(ParseSocks5Test, TakesHostAndPort) {
  const ProxyAddress address = ParseSocks5("proxy.example:1080");

  EXPECT_EQ("proxy.example", address.host);
  EXPECT_EQ(1080, address.port);
  EXPECT_EQ("", address.user);
  EXPECT_EQ("", address.password);
}

TEST(ParseSocks5Test, TakesTheSchemeThatSaysWhoResolves) {
  const ProxyAddress address = ParseSocks5("SOCKS5h://me:p@[::1]:1080");

  EXPECT_EQ("::1", address.host);
  EXPECT_EQ(1080, address.port);
  EXPECT_EQ("me", address.user);
  EXPECT_EQ("p", address.password);
}

TEST(ParseSocks5Test, TakesIpv6InBrackets) {
  const ProxyAddress address = ParseSocks5("[2001:db8::1]:65535");

  EXPECT_EQ("2001:db8::1", address.host);
  EXPECT_EQ(65535, address.port);
}

TEST(ParseSocks5Test, DecodesUserAndPassword) {
  const ProxyAddress address = ParseSocks5("m%65%40home:p%3aa%25:%C3%a4@ss@[::1]:1");

  EXPECT_EQ("me@home", address.user);
  EXPECT_EQ("p:a%:\xc3\xa4@ss", address.password);
  EXPECT_EQ("::1", address.host);
}

TEST(ParseSocks5Test, TakesAPasswordThatLooksLikeAnAddress) {
  EXPECT_EQ("http://p", ParseSocks5("me:http://p@host:1").password);
}

TEST(ParseSocks5Test, TakesAUserWithoutPassword) {
  const ProxyAddress address = ParseSocks5("me@host:1");

  EXPECT_EQ("me", address.user);
  EXPECT_EQ("", address.password);
}

TEST(ParseSocks5Test, NamesWhatIsWrong) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "no host"},
      {"host", "no port"},
      {"host:", "port is not"},
      {"host:0", "port is not"},
      {"host:65536", "port is not"},
      {":1080", "no host"},
      {"::1:1080", "told apart"},
      {"[::1:1080", "told apart"},
      {"socks5://host:1080", "not socks5h"},
      {"http://host:1080", "not socks5h"},
      {"socks5h://socks5h://host:1080", "not socks5h"},
      {"socks5h://", "no host"},
      {"@host:1", "no user"},
      {":pass@host:1", "no user"},
      {"u%:p@host:1", "two hexadecimal digits"},
      {"u%4:p@host:1", "two hexadecimal digits"},
      {"u:p%zz@host:1", "two hexadecimal digits"},
      {"u:p%00@host:1", "other than 00"},
      {"ho st:1", "blank"},
  };
  for (const auto& test : cases) {
    const std::string line = Socks5Objection(test.text);
    EXPECT_TRUE(Mentions(line, test.reason)) << test.text << ": " << line;
    EXPECT_TRUE(Mentions(line, "give --socks5")) << line;
  }
}

TEST(ParseSocks5Test, RefusesCredentialsLongerThanTheProtocolCarries) {
  const std::string long_text(256, 'x');
  EXPECT_EQ("", Socks5Objection("u:" + long_text.substr(1) + "@h:1"));
  EXPECT_TRUE(Mentions(Socks5Objection("u:" + long_text + "@h:1"), "255"));
  EXPECT_TRUE(Mentions(Socks5Objection(long_text + "@h:1"), "255"));
}

TEST(ParseSocks5Test, NeverPrintsThePassword) {
  EXPECT_FALSE(Mentions(Socks5Objection("me:secret@host"), "secret"));
  EXPECT_FALSE(Mentions(Socks5Objection("me:secret%@host:1"), "secret"));
}

}  // namespace
}  // namespace quenor::cli
