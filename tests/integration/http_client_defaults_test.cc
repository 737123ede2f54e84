// SetHttpDefaults(): what is refused, with which words, and what zero stands for.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/integration/http_client_fixture.h"
#include "tests/integration/support/child_process.h"

namespace quenor::test {
namespace {

class HttpDefaultsTest : public HttpClientTest {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    EXPECT_TRUE(WriteWholeFile(folder_.File(name), content));
    return folder_.File(name);
  }

  // The refusal, which must be one line that names the object, after checking that nothing changed.
  std::string Refusal(const HttpDefaults& defaults, const std::string& object) {
    HttpDefaults before = TrustingDefaults();
    before.user_agent = "before";
    EXPECT_EQ(SetHttpDefaults(before), "");
    const std::string reason = SetHttpDefaults(defaults);
    EXPECT_NE(reason, "");
    EXPECT_NE(reason.find(object), std::string::npos) << reason;
    EXPECT_NE(reason.find("; "), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_EQ(GetHttpDefaults().user_agent, "before");
    EXPECT_EQ(GetHttpDefaults().ca_file, authority_.ca_file());
    return reason;
  }
};

TEST_F(HttpDefaultsTest, MissingCaFileIsRefused) {
  HttpDefaults defaults;
  defaults.ca_file = folder_.File("absent.pem");

  EXPECT_NE(Refusal(defaults, defaults.ca_file).find("No such file or directory"),
            std::string::npos);
}

TEST_F(HttpDefaultsTest, CaFileThatIsNoPemIsRefused) {
  const std::string good = ReadWholeFile(authority_.ca_file());
  const size_t middle = good.size() / 2;
  const auto block = [](const std::string& label, const std::string& base64) {
    return "-----BEGIN " + label + "-----\n" + base64 + "\n-----END " + label + "-----\n";
  };
  for (const std::string& content :
       {std::string(), std::string("hello"), good.substr(0, middle),
        good.substr(0, middle) + "!" + good.substr(middle + 1), block("CERTIFICATE", "AAAA"),
        // A byte behind the SEQUENCE; no base64; an alphabet of another kind.
        block("CERTIFICATE", "MAAA"), block("TRUSTED CERTIFICATE", "AAAAA"),
        block("TRUSTED CERTIFICATE", "AA_A"), good + good.substr(0, middle),
        ReadWholeFile(certificate_.key_file)}) {
    HttpDefaults defaults;
    defaults.ca_file = Write("bad.pem", content);
    Refusal(defaults, defaults.ca_file);
  }
}

TEST_F(HttpDefaultsTest, BundleWithCommentsAndSeveralCertificatesIsAccepted) {
  HttpDefaults defaults;
  const std::string pem = ReadWholeFile(authority_.ca_file());
  defaults.ca_file = Write("bundle.pem", "# one\n" + pem + "\n# two\r\n" + pem);

  EXPECT_EQ(SetHttpDefaults(defaults), "");
}

TEST_F(HttpDefaultsTest, FolderMustBeOne) {
  HttpDefaults defaults;
  defaults.ca_folder = folder_.File("absent");
  Refusal(defaults, defaults.ca_folder);
  defaults.ca_folder = Write("file", "x");
  Refusal(defaults, defaults.ca_folder);
  defaults.ca_folder = folder_.path();
  EXPECT_EQ(SetHttpDefaults(defaults), "");
}

TEST_F(HttpDefaultsTest, PinsMustBeSha256OfAKey) {
  for (const char* pin :
       {"", "sha256//", "sha256//AAAA", "sha1//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
        "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
        "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA;=",
        "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"}) {
    HttpDefaults defaults;
    defaults.pinned_public_keys = {certificate_.pin, pin};
    const std::string reason = SetHttpDefaults(defaults);
    EXPECT_NE(reason.find("pinned_public_keys"), std::string::npos) << pin;
  }
  HttpDefaults defaults;
  defaults.pinned_public_keys = {certificate_.pin};
  EXPECT_EQ(SetHttpDefaults(defaults), "");
}

TEST_F(HttpDefaultsTest, ClientCertificateNeedsAKeyThatCanBeRead) {
  HttpDefaults defaults;
  defaults.client_key_file = certificate_.key_file;
  Refusal(defaults, certificate_.key_file);

  defaults = HttpDefaults();
  defaults.client_certificate_file = certificate_.certificate_file;
  Refusal(defaults, certificate_.certificate_file);

  defaults.client_key_file = folder_.File("absent.key");
  Refusal(defaults, defaults.client_key_file);

  defaults.client_key_file =
      Write("locked.key",
            "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMAA=\n-----END ENCRYPTED PRIVATE KEY-----\n");
  EXPECT_NE(Refusal(defaults, defaults.client_key_file).find("encrypted"), std::string::npos);

  defaults.client_key_file =
      Write("old.key",
            "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X\n\nMAA=\n"
            "-----END RSA PRIVATE KEY-----\n");
  Refusal(defaults, defaults.client_key_file);

  defaults.client_key_file = certificate_.key_file;
  EXPECT_EQ(SetHttpDefaults(defaults), "");

  defaults.client_key_file.clear();
  defaults.client_certificate_file =
      Write("both.pem",
            ReadWholeFile(certificate_.certificate_file) + ReadWholeFile(certificate_.key_file));
  EXPECT_EQ(SetHttpDefaults(defaults), "");
}

TEST_F(HttpDefaultsTest, Ed25519KeyIsAccepted) {
  HttpDefaults defaults;
  defaults.client_certificate_file = folder_.File("short.pem");
  defaults.client_key_file = folder_.File("short.key");  // 48 bytes within the PEM.
  ChildProcess openssl(
      {"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-subj", "/CN=x", "-keyout",
       defaults.client_key_file, "-out", defaults.client_certificate_file},
      folder_.File("output"));
  ASSERT_EQ(openssl.Wait(), 0) << ReadWholeFile(folder_.File("output"));

  EXPECT_EQ(SetHttpDefaults(defaults), "");
}

TEST_F(HttpDefaultsTest, KeyOfAnotherCertificateIsRefused) {
  const Certificate other = authority_.Issue("other", "DNS:other");
  HttpDefaults defaults;
  defaults.client_certificate_file = certificate_.certificate_file;
  defaults.client_key_file = other.key_file;

  EXPECT_NE(Refusal(defaults, other.key_file).find(certificate_.certificate_file),
            std::string::npos);
}

TEST_F(HttpDefaultsTest, UserAgentThatBreaksTheLineIsRefused) {
  HttpDefaults defaults;
  defaults.user_agent = "x\r\nY: z";

  Refusal(defaults, "user_agent");
}

TEST_F(HttpDefaultsTest, HeaderLimitBeyondTheLibrarysIsRefused) {
  HttpDefaults defaults;
  defaults.max_response_header_bytes = 1 << 20;

  Refusal(defaults, "max_response_header_bytes");
}

TEST_F(HttpDefaultsTest, ZeroTakesTheDefault) {
  HttpDefaults zero;
  zero.connect_timeout_ms = 0;
  zero.total_timeout_ms = 0;
  zero.low_speed_bytes_per_second = 0;
  zero.low_speed_seconds = 0;
  zero.max_response_body_bytes = 0;
  zero.max_response_header_bytes = 0;
  zero.max_connections_per_host = 0;

  ASSERT_EQ(SetHttpDefaults(zero), "");

  const HttpDefaults in_force = GetHttpDefaults();
  const HttpDefaults fresh;
  EXPECT_EQ(in_force.connect_timeout_ms, fresh.connect_timeout_ms);
  EXPECT_EQ(in_force.total_timeout_ms, fresh.total_timeout_ms);
  EXPECT_EQ(in_force.low_speed_bytes_per_second, fresh.low_speed_bytes_per_second);
  EXPECT_EQ(in_force.low_speed_seconds, fresh.low_speed_seconds);
  EXPECT_EQ(in_force.max_response_body_bytes, fresh.max_response_body_bytes);
  EXPECT_EQ(in_force.max_response_header_bytes, fresh.max_response_header_bytes);
  EXPECT_EQ(in_force.max_connections_per_host, fresh.max_connections_per_host);
  EXPECT_EQ(in_force.user_agent.substr(0, 7), "quenor/");
}

TEST(HttpClientFactoryTest, NameTellsLibrariesAndVersions) {
  const std::string name = HttpClientFactory::ImplementationName();

  EXPECT_EQ(name.substr(0, 8), "libcurl ");
  EXPECT_NE(name.find("OpenSSL/"), std::string::npos) << name;
  EXPECT_NE(name.find("nghttp2/"), std::string::npos) << name;
}

}  // namespace
}  // namespace quenor::test
