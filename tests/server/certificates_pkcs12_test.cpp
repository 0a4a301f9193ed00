#include "server/certificates.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "platform/owned/owned.hpp"
#include "tests/server/certificates_test_support.hpp"

extern char** environ;

namespace velka::server {
namespace {

using fixtures::BytesOf;
using fixtures::derOf;
using fixtures::hex;
using fixtures::pairs;
using fixtures::sha1;
using ::testing::HasSubstr;

Owned<PKCS12, PKCS12_free> parseP12(const std::string& der) {
  const auto* next = reinterpret_cast<const unsigned char*>(der.data());
  return Owned<PKCS12, PKCS12_free>(d2i_PKCS12(nullptr, &next, static_cast<long>(der.size())));
}

// A PKCS#12 password-based encryption with an 8-byte salt and 2048 iterations.
void expectPBE(const X509_ALGOR* algorithm, int nid) {
  const ASN1_OBJECT* object = nullptr;
  int parameterType = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&object, &parameterType, &parameter, algorithm);
  EXPECT_EQ(OBJ_obj2nid(object), nid) << OBJ_nid2sn(OBJ_obj2nid(object));
  ASSERT_EQ(parameterType, V_ASN1_SEQUENCE);
  const std::string encoded = BytesOf(static_cast<const ASN1_STRING*>(parameter));
  const auto* next = reinterpret_cast<const unsigned char*>(encoded.data());
  Owned<PBEPARAM, PBEPARAM_free> pbe(
      d2i_PBEPARAM(nullptr, &next, static_cast<long>(encoded.size())));
  ASSERT_TRUE(pbe);
  EXPECT_EQ(ASN1_STRING_length(pbe->salt), 8);
  EXPECT_EQ(ASN1_INTEGER_get(pbe->iter), 2048);
}

// The bag's only attribute is localKeyId, with this value.
void expectOnlyLocalKeyId(const PKCS12_SAFEBAG* bag, const std::string& keyId) {
  const STACK_OF(X509_ATTRIBUTE)* attributes = PKCS12_SAFEBAG_get0_attrs(bag);
  EXPECT_EQ(X509at_get_attr_count(attributes), 1);
  const ASN1_TYPE* localKeyId = PKCS12_get_attr_gen(attributes, NID_localKeyID);
  ASSERT_TRUE(localKeyId);
  ASSERT_EQ(localKeyId->type, V_ASN1_OCTET_STRING);
  EXPECT_EQ(hex(BytesOf(localKeyId->value.octet_string)), hex(keyId));
}

TEST(ToP12Test, WritesTheLegacyProfile) {
  const ChainedKeyPair& pair = *pairs().client;
  const std::string pass = "hemligt";
  const int passLength = static_cast<int>(pass.size());
  auto der = ToP12(pass, *pair.PrivateKey, *pair.Cert);
  ASSERT_TRUE(der) << der.error().message();
  auto p12 = parseP12(*der);
  ASSERT_TRUE(p12);
  EXPECT_EQ(hex(der->substr(4, 3)), "020103");  // version 3, right after the outer header

  const ASN1_OCTET_STRING* mac = nullptr;
  const X509_ALGOR* macAlgorithm = nullptr;
  const ASN1_OCTET_STRING* macSalt = nullptr;
  const ASN1_INTEGER* macIterations = nullptr;
  PKCS12_get0_mac(&mac, &macAlgorithm, &macSalt, &macIterations, p12.get());
  ASSERT_TRUE(mac && macAlgorithm && macSalt);
  const ASN1_OBJECT* macDigest = nullptr;
  X509_ALGOR_get0(&macDigest, nullptr, nullptr, macAlgorithm);
  EXPECT_EQ(OBJ_obj2nid(macDigest), NID_sha1);
  EXPECT_EQ(ASN1_STRING_length(macSalt), 8);
  // One iteration is the default, which DER leaves out.
  EXPECT_EQ(macIterations ? ASN1_INTEGER_get(macIterations) : 1, 1);
  EXPECT_EQ(PKCS12_verify_mac(p12.get(), pass.data(), passLength), 1);

  const std::string keyId = sha1(derOf(*pair.Cert));
  Owned<STACK_OF(PKCS7), [](STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }> contents(
      PKCS12_unpack_authsafes(p12.get()));
  ASSERT_TRUE(contents);
  ASSERT_EQ(sk_PKCS7_num(contents.get()), 2);
  using safeBags = Owned<STACK_OF(PKCS12_SAFEBAG), [](STACK_OF(PKCS12_SAFEBAG) * s) {
    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
  }>;

  PKCS7* certContent = sk_PKCS7_value(contents.get(), 0);
  ASSERT_EQ(OBJ_obj2nid(certContent->type), NID_pkcs7_encrypted);
  expectPBE(certContent->d.encrypted->enc_data->algorithm, NID_pbe_WithSHA1And40BitRC2_CBC);
  safeBags certBags(PKCS12_unpack_p7encdata(certContent, pass.data(), passLength));
  ASSERT_TRUE(certBags);
  ASSERT_EQ(sk_PKCS12_SAFEBAG_num(certBags.get()), 1);
  const PKCS12_SAFEBAG* certBag = sk_PKCS12_SAFEBAG_value(certBags.get(), 0);
  ASSERT_EQ(PKCS12_SAFEBAG_get_nid(certBag), NID_certBag);
  Owned<X509, X509_free> cert(PKCS12_SAFEBAG_get1_cert(certBag));
  ASSERT_TRUE(cert);
  EXPECT_EQ(derOf(*cert), derOf(*pair.Cert));
  expectOnlyLocalKeyId(certBag, keyId);

  PKCS7* keyContent = sk_PKCS7_value(contents.get(), 1);
  ASSERT_EQ(OBJ_obj2nid(keyContent->type), NID_pkcs7_data);
  safeBags keyBags(PKCS12_unpack_p7data(keyContent));
  ASSERT_TRUE(keyBags);
  ASSERT_EQ(sk_PKCS12_SAFEBAG_num(keyBags.get()), 1);
  const PKCS12_SAFEBAG* keyBag = sk_PKCS12_SAFEBAG_value(keyBags.get(), 0);
  ASSERT_EQ(PKCS12_SAFEBAG_get_nid(keyBag), NID_pkcs8ShroudedKeyBag);
  const X509_ALGOR* keyEncryption = nullptr;
  X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(keyBag), &keyEncryption, nullptr);
  expectPBE(keyEncryption, NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
  expectOnlyLocalKeyId(keyBag, keyId);
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> keyInfo(
      PKCS12_decrypt_skey(keyBag, pass.data(), passLength));
  ASSERT_TRUE(keyInfo);
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKCS82PKEY(keyInfo.get()));
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pair.PrivateKey.get()), 1);
}

TEST(ToP12Test, FreshSaltsMakeEveryFileDifferent) {
  const ChainedKeyPair& pair = *pairs().client;
  auto first = ToP12("pass", *pair.PrivateKey, *pair.Cert);
  auto second = ToP12("pass", *pair.PrivateKey, *pair.Cert);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST(ToP12Test, PassPhraseBeyondUCS2IsRefused) {
  const ChainedKeyPair& pair = *pairs().client;
  auto p12 = ToP12("nyckel \xF0\x9F\x94\x91", *pair.PrivateKey, *pair.Cert);  // U+1F511
  ASSERT_FALSE(p12);
  EXPECT_EQ(p12.error().message(),
            "pkcs12: string contains characters that cannot be encoded in UCS-2");
}

TEST(ToP12Test, BytesThatAreNotUTF8StandForTheReplacementCharacter) {
  const ChainedKeyPair& pair = *pairs().client;
  auto der = ToP12("\xff", *pair.PrivateKey, *pair.Cert);
  ASSERT_TRUE(der) << der.error().message();
  auto p12 = parseP12(*der);
  ASSERT_TRUE(p12);
  EXPECT_EQ(PKCS12_verify_mac(p12.get(), "\xEF\xBF\xBD", 3), 1);  // U+FFFD
}

struct commandResult {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Runs a program found on the PATH, without a shell, and waits for it.
commandResult runCommand(const std::vector<std::string>& args,
                         const std::filesystem::path& outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawnError = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawnError != 0) return {-1, std::strerror(spawnError)};
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {-1, "waitpid failed"};
  std::ifstream output(outputFile);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          std::string(std::istreambuf_iterator<char>(output), {})};
}

class ToP12CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velka-p12-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory); }

  // `openssl pkcs12 -info` on the file with the pass phrase, with or
  // without the switch that loads the legacy algorithms.
  commandResult inspect(const std::filesystem::path& file, const std::string& passphrase,
                        bool legacy) {
    std::vector<std::string> command = {"openssl", "pkcs12",      "-info",   "-noout",
                                        "-in",     file.string(), "-passin", "pass:" + passphrase};
    if (legacy) command.insert(command.begin() + 2, "-legacy");
    return runCommand(command, directory / "output.txt");
  }

  std::filesystem::path directory;
};

// Each profile opens with its pass phrase only; the modern one without the
// legacy switch, as OpenSSL 3 and current runtimes open files by default.
TEST_F(ToP12CommandLineTest, OpensWithItsPassPhraseOnly) {
  const ChainedKeyPair& pair = *pairs().client;
  if (runCommand({"openssl", "version"}, directory / "output.txt").exitCode != 0) {
    GTEST_SKIP() << "the openssl command is not available";
  }
  struct Profile {
    std::string name;
    decltype(&ToP12) write;
    bool legacySwitch;
    std::string expectedInfo;
  };
  const Profile profiles[] = {
      {"legacy", ToP12, true,
       "MAC: sha1, Iteration 1\n"
       "MAC length: 20, salt length: 8\n"
       "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048\n"
       "Certificate bag\n"
       "PKCS7 Data\n"
       "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048\n"},
      {"modern", ToModernP12, false,
       "MAC: sha256, Iteration 2048\n"
       "MAC length: 32, salt length: 8\n"
       "PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256\n"
       "Certificate bag\n"
       "PKCS7 Data\n"
       "Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256\n"},
  };
  for (const auto& profile : profiles) {
    for (const std::string passphrase : {"hemligt", "", "lösenord €"}) {
      SCOPED_TRACE(profile.name + " profile, pass phrase \"" + passphrase + "\"");
      auto der = profile.write(passphrase, *pair.PrivateKey, *pair.Cert);
      ASSERT_TRUE(der) << der.error().message();
      const auto file = directory / "client.p12";
      std::ofstream(file, std::ios::binary) << *der;

      auto opened = inspect(file, passphrase, profile.legacySwitch);
      EXPECT_EQ(opened.exitCode, 0) << opened.output;
      EXPECT_EQ(opened.output, profile.expectedInfo);

      auto refused = inspect(file, passphrase + "x", profile.legacySwitch);
      EXPECT_NE(refused.exitCode, 0) << refused.output;
      EXPECT_THAT(refused.output, HasSubstr("Mac verify error"));
    }
  }
}

}  // namespace
}  // namespace velka::server
