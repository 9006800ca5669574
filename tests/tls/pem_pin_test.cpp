/*
 * Checks the PEM reader, the SPKI pin helpers and the choice of TLS server name. Several tests run
 * a table of cases, with SCOPED_TRACE labelling each failure. Certificates and keys come from the
 * test PKI helpers. Each pin is compared against a separate OpenSSL computation, so the pin
 * helpers are not only checked against themselves.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "support/test_controller/test_pki.hpp"
#include "tls/pem.hpp"
#include "tls/server_name.hpp"
#include "tls/spki_pin.hpp"

namespace mrvn::tls {
namespace {

using testing::TestCert;

// Wraps a body in BEGIN and END lines that carry the same label, ending with a newline, so that
// adjacent blocks can be joined by plain concatenation.
std::string pem_block(std::string_view label, std::string_view body) {
  return "-----BEGIN " + std::string(label) + "-----\n" + std::string(body) + "\n-----END " + std::string(label) +
         "-----\n";
}

TEST(Pem, ChainAndKeyReadersPickTheirLabels) {
  const TestCert ca = testing::make_ca("a");
  const TestCert leaf = testing::make_server_cert(ca);
  // Mixes stray text, the leaf certificate, the CA's private key and the CA certificate. The chain
  // reader must keep only the two CERTIFICATE blocks, in text order, and the key reader must find
  // the one PRIVATE KEY block among them.
  const std::string text = "junk before\n" + leaf.cert_pem() + ca.key_pem() + "between\n" + ca.cert_pem();
  const auto chain = read_pem_certificate_chain(text);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], leaf.der());
  EXPECT_EQ(chain[1], ca.der());
  const auto key = read_pem_private_key(text);
  ASSERT_TRUE(key);
  // The key's DER must equal the raw decoded PRIVATE KEY block, so the key reader returns the
  // block bytes without re-encoding them.
  EXPECT_EQ(read_pem_blocks(ca.key_pem(), "PRIVATE KEY").front(), key->der);
}

TEST(Pem, BlockReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Der> expected;
  };
  const Der abc = {'a', 'b', 'c'};
  const Der ab = {'a', 'b'};
  // Per these expectations, "YWJj" decodes to abc and "YWI=" to ab. White space of any kind inside
  // a block is skipped. Padding and the unused bits must be exact. A bad block is dropped while
  // its neighbours are kept, and a BEGIN line with no END line loses only that last block.
  const Case cases[] = {
      {"plain", pem_block("CERTIFICATE", "YWJj"), {abc}},
      {"CRLF and indentation", "-----BEGIN CERTIFICATE-----\r\n  YW\r\n\tJj\r\n-----END CERTIFICATE-----", {abc}},
      {"Unicode white space",
       "-----BEGIN CERTIFICATE-----\xC2\xA0YW\xE2\x80\xA8Jj\xE3\x80\x80-----END CERTIFICATE-----",
       {abc}},
      {"padding", pem_block("CERTIFICATE", "YWI="), {ab}},
      {"a bad character skips only its block",
       pem_block("CERTIFICATE", "YW*j") + pem_block("CERTIFICATE", "YWI="),
       {ab}},
      {"URL-safe alphabet is not standard base64", pem_block("CERTIFICATE", "YW-j"), {}},
      {"missing padding", pem_block("CERTIFICATE", "YWI"), {}},
      {"non-zero unused bits", pem_block("CERTIFICATE", "YWJ="), {}},
      {"begin without end keeps earlier blocks",
       pem_block("CERTIFICATE", "YWJj") + "-----BEGIN CERTIFICATE-----\nYWI=\n",
       {abc}},
      {"other labels", pem_block("CERTIFICATE REQUEST", "YWJj") + pem_block("X509 CRL", "YWJj"), {}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_pem_blocks(c.text, "CERTIFICATE"), c.expected);
  }
}

// Only the PKCS#8 "PRIVATE KEY" label counts. In the last call the reader skips an EC block and
// returns the later PKCS#8 block, whose bytes are ab.
TEST(Pem, OnlyPkcs8KeysAreRecognised) {
  EXPECT_FALSE(read_pem_private_key(pem_block("RSA PRIVATE KEY", "YWJj")));
  EXPECT_FALSE(read_pem_private_key(pem_block("EC PRIVATE KEY", "YWJj")));
  EXPECT_FALSE(read_pem_private_key(pem_block("ENCRYPTED PRIVATE KEY", "YWJj")));
  const auto key = read_pem_private_key(pem_block("EC PRIVATE KEY", "YWJj") + pem_block("PRIVATE KEY", "YWI="));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->der, (Der{'a', 'b'}));
}

// The pin computed from the certificate's key by another route: the DER
// SubjectPublicKeyInfo of the key, SHA-256, standard base64 translated.
std::string reference_pin(const TestCert& cert) {
  unsigned char* spki = nullptr;
  const int len = i2d_PUBKEY(cert.key(), &spki);
  unsigned char digest[32];
  unsigned int n = 0;
  // i2d_PUBKEY allocated the DER that spki points to, which is why it is freed right after
  // hashing.
  EVP_Digest(spki, static_cast<std::size_t>(len), digest, &n, EVP_sha256(), nullptr);
  OPENSSL_free(spki);
  unsigned char b64[64];
  // A 32-byte digest is ten full 3-byte groups plus 2 bytes, which gives 44 characters with one
  // '='. With the NUL that EVP_EncodeBlock appends, that fits in 64.
  EVP_EncodeBlock(b64, digest, 32);
  std::string out(reinterpret_cast<char*>(b64));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Maps '+' to '-' and '/' to '_', turning the standard alphabet into the URL-safe one.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

TEST(SpkiPin, SameFromDerAndPemAndMatchesTheKey) {
  const TestCert ca = testing::make_ca("pin");
  const auto from_der = spki_pin_of_certificate(ca.der());
  ASSERT_TRUE(from_der);
  EXPECT_EQ(from_der->size(), kSpkiPinLength);
  EXPECT_EQ(*from_der, reference_pin(ca));
  EXPECT_EQ(spki_pin_of_pem(ca.cert_pem()), from_der);
  // Another certificate has another key and so another pin.
  const TestCert other = testing::make_server_cert(ca);
  EXPECT_NE(spki_pin_of_pem(other.cert_pem()), from_der);
  // The PEM route skips leading text and takes the first certificate, so the CA that follows does
  // not affect the pin.
  EXPECT_EQ(spki_pin_of_pem("text\n" + other.cert_pem() + ca.cert_pem()), reference_pin(other));
}

// A trailing byte, half a certificate, empty input, a PEM with only a key, and a certificate block
// whose body is not DER must each give no pin.
TEST(SpkiPin, AbsentForWhatIsNotOneCertificate) {
  const TestCert ca = testing::make_ca("pin");
  Der der = ca.der();
  Der trailing = der;
  trailing.push_back(0);
  EXPECT_FALSE(spki_pin_of_certificate(trailing));
  der.resize(der.size() / 2);
  EXPECT_FALSE(spki_pin_of_certificate(der));
  EXPECT_FALSE(spki_pin_of_certificate(Der{}));
  EXPECT_FALSE(spki_pin_of_pem(ca.key_pem()));
  EXPECT_FALSE(spki_pin_of_pem(pem_block("CERTIFICATE", "YWJj")));
}

// Worked case: 0xfb is 111110 11. The 6-bit value 62 maps to '-', and 110000 (48) maps to 'w',
// with no padding. 0xfb 0xff gives 62, 63 and 60, which are "-_8".
TEST(SpkiPin, Base64UrlWithoutPadding) {
  EXPECT_EQ(base64url_no_pad(Der{}), "");
  EXPECT_EQ(base64url_no_pad(Der{0xfb}), "-w");
  EXPECT_EQ(base64url_no_pad(Der{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64url_no_pad(Der{0xfb, 0xff, 0xbf}), "-_-_");
}

// DNS names, including a trailing-dot form, and bare IPv4 and IPv6 literals pass through
// unchanged. Empty input, a space, a leading hyphen, three-part dotted numbers, bracketed IPv6, an
// empty label or an embedded NUL all fall back to "localhost".
TEST(ServerName, DnsNamesAndAddressesAreKept) {
  struct Case {
    std::string_view host;
    std::string_view name;
  };
  const Case cases[] = {
      {"controller.example.com", "controller.example.com"},
      {"controller", "controller"},
      {"ctl-1.lan.", "ctl-1.lan."},
      {"10.0.0.5", "10.0.0.5"},
      {"::1", "::1"},
      {"fe80::1", "fe80::1"},
      {"", "localhost"},
      {"under score.lan", "localhost"},
      {"-bad.lan", "localhost"},
      {"1.2.3", "localhost"},
      {"[::1]", "localhost"},
      {"a..b", "localhost"},
      {std::string_view("host\0x", 6), "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(tls_server_name_for_host(c.host), c.name);
  }
  EXPECT_TRUE(is_ip_literal("127.0.0.1"));
  EXPECT_FALSE(is_ip_literal("localhost"));
}

}  // namespace
}  // namespace mrvn::tls
