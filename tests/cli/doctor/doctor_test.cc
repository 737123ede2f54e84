#include "cli/doctor/doctor.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quenor::cli {
namespace {

bool Mentions(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- The URL ------------------------------------------------------------------------------------

TEST(DoctorTargetTest, HasTheDefaultPortOfItsScheme) {
  EXPECT_EQ(443, ParseTarget("https://host/").place.port);
  EXPECT_TRUE(ParseTarget("HTTPS://host").is_tls);
  EXPECT_EQ(80, ParseTarget("http://host/").place.port);
  EXPECT_FALSE(ParseTarget("http://host/").is_tls);
  EXPECT_EQ(8443, ParseTarget("https://host:8443/").place.port);
}

TEST(DoctorTargetTest, PartsTheZoneOfALinkLocalAddress) {
  const Target target = ParseTarget("https://[fe80::1%25eth0]:1/");

  EXPECT_EQ("fe80::1", target.host);
  EXPECT_EQ("fe80::1%eth0", target.place.host);
}

TEST(DoctorTargetTest, ReadsNumbersAsTheClientDoes) {
  EXPECT_EQ("127.0.0.1", ParseTarget("https://127.1/").host);
}

TEST(DoctorTargetTest, ShowsNothingThatMayBeSecret) {
  const Target target = ParseTarget("https://me:pa55@host:1/path?token=t0ken#fragment");

  EXPECT_EQ("https://host:1/path", target.shown_url);
  EXPECT_EQ("host", target.host);
}

// ---- The settings -------------------------------------------------------------------------------

Step Described(const Connection& connection, const std::map<std::string, std::string>& set = {},
               bool is_tls = true) {
  const CaSource ca = {connection.ca_file.empty() ? "/dev/null" : connection.ca_file,
                       connection.ca_folder};
  const ProxyAddress given = connection.proxy.value_or(ProxyAddress());
  HttpProxy proxy;
  if (connection.proxy) proxy = {given.Url(), given.user, given.password, "", connection.no_proxy};
  return DescribeSettings(connection, ca, is_tls, proxy, [&](const char* name) {
    const auto found = set.find(name);
    return found == set.end() ? nullptr : found->second.c_str();
  });
}

TEST(DoctorSettingsTest, SaysWhoseCertificatesAreTrusted) {
  Connection own;
  own.ca_file = "ca.pem";
  own.ca_folder = "cas";

  EXPECT_TRUE(Mentions(AsText(Described({})), "CA certificates: /dev/null (the system's)\n"));
  EXPECT_TRUE(Mentions(AsText(Described(own)), "CA certificates: ca.pem\n"));
  EXPECT_TRUE(Mentions(AsText(Described(own)), "CA certificates: cas\n"));
}

TEST(DoctorSettingsTest, SaysTheProxyButNotItsPassword) {
  Connection connection;
  connection.proxy = ProxyAddress{"::1", 1080, "me", "s3cret"};
  connection.no_proxy = {"localhost"};
  connection.headers = {{"Authorization", "s3cret"}};

  const std::string text = AsText(Described(connection));

  EXPECT_TRUE(Mentions(text, "proxy: socks5h://[::1]:1080 as \"me\"\n")) << text;
  EXPECT_TRUE(Mentions(text, "without it: localhost\n")) << text;
  EXPECT_TRUE(Mentions(text, "header: Authorization\n")) << text;
  EXPECT_FALSE(Mentions(text, "s3cret"));
}

TEST(DoctorSettingsTest, SaysWhetherHttp2IsOffered) {
  Connection http1;
  http1.http1 = true;

  EXPECT_TRUE(Mentions(AsText(Described({})), "HTTP: HTTP/2 is offered\n"));
  EXPECT_TRUE(Mentions(AsText(Described(http1)), "HTTP: HTTP/1.1 only\n"));
  EXPECT_TRUE(Mentions(AsText(Described({}, {}, /*is_tls=*/false)), "HTTP: HTTP/1.1 only\n"));
}

TEST(DoctorSettingsTest, WarnsOfTheKeyLog) {
  const Step step = Described({}, {{"SSLKEYLOGFILE", "/tmp/keys"}});

  EXPECT_EQ(Step::Result::kWarning, step.result);
  EXPECT_EQ("key_log", step.cause);
  EXPECT_TRUE(Mentions(AsText(step), "/tmp/keys"));
}

TEST(DoctorSettingsTest, NamesVariablesThatOtherProgramsHeed) {
  const Step step = Described({}, {{"https_proxy", "http://p:1"}, {"SSL_CERT_FILE", "f"}});

  EXPECT_EQ(Step::Result::kOk, step.result);
  EXPECT_TRUE(Mentions(AsText(step),
                       "https_proxy is set, which changes nothing for reports: give "
                       "--proxy, or --proxy-from-environment"));
  Connection reading;
  reading.proxy_from_environment = true;
  EXPECT_TRUE(Mentions(AsText(Described(reading, {{"https_proxy", "http://p:1"}})),
                       "https_proxy is set, and read"));
  EXPECT_TRUE(Mentions(AsText(step),
                       "SSL_CERT_FILE is set, which changes nothing for reports: give "
                       "--cacert or --capath"));
}

TEST(DoctorSettingsTest, FailsWithoutCertificatesOfTheSystem) {
  const auto none = [](const char*) -> const char* { return nullptr; };

  const Step missing = DescribeSettings({}, {"/nowhere/ca.pem", ""}, true, {}, none);
  const Step unknown = DescribeSettings({}, {"", ""}, true, {}, none);
  const Step plain = DescribeSettings({}, {"", ""}, false, {}, none);

  EXPECT_EQ("no_ca", missing.cause);
  EXPECT_TRUE(Mentions(missing.summary, "/nowhere/ca.pem"));
  EXPECT_EQ("no_ca", unknown.cause);
  EXPECT_EQ(Step::Result::kOk, plain.result);
}

// ---- Names --------------------------------------------------------------------------------------

Step Resolved(int code) {
  std::vector<Endpoint> endpoints;
  return Resolve(
      "resolve", {"host.example", 1}, 60000,
      [code](const Place&, std::vector<Endpoint>*) { return code; }, &endpoints);
}

TEST(DoctorResolveTest, TellsTheResolversFailuresApart) {
  EXPECT_EQ("name_unknown", Resolved(EAI_NONAME).cause);
  EXPECT_EQ("resolver_failed", Resolved(EAI_AGAIN).cause);
  EXPECT_TRUE(Mentions(Resolved(EAI_AGAIN).advice, "name servers"));
  EXPECT_EQ("resolver_failed", Resolved(EAI_FAIL).cause);
  EXPECT_TRUE(Mentions(Resolved(EAI_FAIL).summary, gai_strerror(EAI_FAIL)));
}

TEST(DoctorResolveTest, GivesUpOnAResolverThatDoesNotAnswer) {
  std::promise<void> released;
  const auto left = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = released.get_future().share();
  std::vector<Endpoint> endpoints;

  const Step step = Resolve(
      "resolve", {"host.example", 1}, 1,
      [release, left](const Place&, std::vector<Endpoint>*) {
        release.wait();
        left->set_value();
        return 0;
      },
      &endpoints);

  EXPECT_EQ("resolver_timeout", step.cause);
  EXPECT_TRUE(endpoints.empty());
  released.set_value();
  left->get_future().wait();
}

TEST(DoctorResolveTest, LocalhostIsKnownWithoutTheResolver) {
  for (const char* const host : {"localhost", "LocalHost", "a.localhost"}) {
    std::vector<Endpoint> endpoints;

    EXPECT_EQ(0, SystemLookUp({host, 443}, &endpoints));

    ASSERT_EQ(2u, endpoints.size());
    EXPECT_EQ("[::1]:443", endpoints[0].Text());
    EXPECT_EQ("127.0.0.1:443", endpoints[1].Text());
  }
}

TEST(DoctorResolveTest, AnAddressIsItsOwnAnswer) {
  std::vector<Endpoint> endpoints;

  const Step step = Resolve("resolve", {"::1", 80}, 60000, &SystemLookUp, &endpoints);

  EXPECT_EQ(Step::Result::kOk, step.result) << step.summary;
  EXPECT_TRUE(Mentions(AsText(step), "address: [::1]:80\n")) << AsText(step);
  EXPECT_EQ(1u, endpoints.size());
}

// ---- Certificates -------------------------------------------------------------------------------

using CertificatePtr = std::unique_ptr<X509, void (*)(X509*)>;

CertificatePtr Certificate(const std::string& common_name, const std::string& names) {
  CertificatePtr certificate(X509_new(), &X509_free);
  X509_set_version(certificate.get(), 2);
  EVP_PKEY* const key = EVP_EC_gen("P-256");
  X509_set_pubkey(certificate.get(), key);
  EVP_PKEY_free(key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  if (names.empty()) return certificate;
  X509_EXTENSION* const extension =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str());
  X509_add_ext(certificate.get(), extension, -1);
  X509_EXTENSION_free(extension);
  return certificate;
}

TEST(DoctorCertificateTest, IsForTheNamesThatTheClientAccepts) {
  const struct {
    const char* common_name;
    const char* names;
    const char* host;
    bool is_for;
  } cases[] = {
      {"x", "DNS:a.example", "a.example", true},
      {"x", "DNS:a.example", "A.EXAMPLE.", true},
      {"x", "DNS:a.example", "b.example", false},
      {"x", "DNS:*.example.com", "a.example.com", true},
      {"x", "DNS:*.example.com", "a.b.example.com", false},
      {"x", "DNS:a*.example.com", "ab.example.com", false},
      {"a.example", "", "a.example", true},
      {"a.example", "DNS:b.example", "a.example", false},
      {"a.example", "IP:127.0.0.1", "a.example", false},
      {"x", "IP:127.0.0.1", "127.0.0.1", true},
      {"x", "IP:::1", "::1", true},
      {"x", "DNS:127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "", "127.0.0.1", true},
      {"127.0.0.1", "DNS:a.example", "127.0.0.1", false},
      {"a.example", "email:a@b", "a.example", true},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(test.is_for, IsFor(Certificate(test.common_name, test.names).get(), test.host))
        << test.common_name << " " << test.names << " " << test.host;
  }
}

TEST(DoctorCertificateTest, PinIsOfTheKeyAndNotOfTheCertificate) {
  const CertificatePtr one = Certificate("one", "");
  const CertificatePtr other = Certificate("other", "");
  const CertificatePtr same_key = Certificate("third", "");
  X509_set_pubkey(same_key.get(), X509_get0_pubkey(one.get()));

  EXPECT_EQ(0u, PinOf(one.get()).find("sha256//"));
  EXPECT_EQ(8u + 44u, PinOf(one.get()).size());
  EXPECT_EQ(PinOf(one.get()), PinOf(same_key.get()));
  EXPECT_NE(PinOf(one.get()), PinOf(other.get()));
}

}  // namespace
}  // namespace quenor::cli
