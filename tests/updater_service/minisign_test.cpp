// test-labels: integ
// Minisign verification against signatures made by Debian's `minisign`: the
// prehashed and the legacy form verify; a flipped byte, another key or a
// changed trusted comment do not.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/minisign_cli.hpp"
#include "support/process_census.hpp"
#include "support/temp_files.hpp"
#include "updater_service/minisign.hpp"

namespace fs = std::filesystem;
using namespace vorn::updater_service;
using vorn::test::base64_of;
using vorn::test::read_file_text;
using vorn::test::TempDir;
using vorn::test::write_file_text;

namespace {

// Checks the minisign decoding and verification against keys and signatures produced by the
// command-line tool. Setup makes two key pairs and writes the content to a file; a test signs that
// file and then verifies the signature against the content held in memory, so the two must stay
// identical. The decode functions take the plain text of a key or signature, while
// verify_release_signature takes both wrapped once more in Base64.
class Minisign : public vorn::test::NoLeftoverProcesses {
 protected:
  void SetUp() override {
    // Overriding SetUp hides the base version from GoogleTest, so it has to be called here, ahead
    // of the key generation.
    NoLeftoverProcesses::SetUp();
    keys = vorn::test::minisign_generate(dir.path, "release");
    other = vorn::test::minisign_generate(dir.path, "other");
    file = dir.path / "Vorn_0.2.0_x64-setup.exe";
    write_file_text(file, content);
  }
  // Gives the whole key file, comment line included, as the tool wrote it.
  std::string pub(const vorn::test::MinisignKeyPair& k) const { return read_file_text(k.public_key); }

  TempDir dir;
  vorn::test::MinisignKeyPair keys, other;
  fs::path file;
  // Initialised when the fixture is constructed, so it is ready when SetUp writes it to the file.
  // It comes to 10 + 100000 + 1 = 100011 bytes.
  std::string content = std::string("#!/bin/sh\n") + std::string(100000, 'x') + "\n";
};

}  // namespace

TEST_F(Minisign, SignaturesOfTheCommandLineToolVerify) {
  // The same checks run for both signature forms; legacy false must decode as prehashed.
  for (bool legacy : {false, true}) {
    const std::string sig_text = vorn::test::minisign_sign(keys, file, "timestamp:1\tfile:setup", legacy);
    auto sig = decode_signature(sig_text);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    // The tab inside the comment must come through decoding unchanged.
    EXPECT_EQ(sig->trusted_comment, "timestamp:1\tfile:setup");
    auto key = decode_public_key(pub(keys));
    ASSERT_TRUE(key) << key.error();
    // The id the tool prints in the key file's comment.
    EXPECT_NE(pub(keys).find("minisign public key " + key_id_text(key->key_id) + "\n"), std::string::npos)
        << pub(keys);
    auto ok = verify_signature(*key, *sig, content);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    // Repeats the check through the Base64 entry point, which must agree with the separate decode
    // and verify steps.
    ok = verify_release_signature(content, base64_of(sig_text), base64_of(pub(keys)));
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  }
}

TEST_F(Minisign, TamperedFileKeyOrCommentFails) {
  const std::string sig_text = vorn::test::minisign_sign(keys, file, "trusted release");
  const std::string sig64 = base64_of(sig_text);
  // Flips one bit in the first, middle and last byte, at 0, 50005 and 100010, so a verifier that
  // skipped either end of the content would be caught.
  for (std::size_t at : {std::size_t{0}, content.size() / 2, content.size() - 1}) {
    std::string flipped = content;
    flipped[at] ^= 0x01;
    auto r = verify_release_signature(flipped, sig64, base64_of(pub(keys)));
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error(), "signature verification failed: the file does not match its signature");
  }
  // Extra data after the signed bytes must fail as well, even though the signed part is intact.
  EXPECT_FALSE(verify_release_signature(content + "x", sig64, base64_of(pub(keys))));

  auto key = decode_public_key(pub(keys));
  auto other_key = decode_public_key(pub(other));
  ASSERT_TRUE(key && other_key);
  // The key ids differ, so the error can name both keys instead of reporting a file mismatch.
  auto r = verify_release_signature(content, sig64, base64_of(pub(other)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signature verification failed: signed by key " + key_id_text(key->key_id) +
                           ", not by the updater's key " + key_id_text(other_key->key_id));
  // Another key that claims the signer's id still fails on the signature.
  MinisignPublicKey impostor = *other_key;
  // With the ids now equal, the id comparison passes and only the signature itself can expose the
  // wrong key.
  impostor.key_id = key->key_id;
  auto sig = decode_signature(sig_text);
  ASSERT_TRUE(sig);
  EXPECT_FALSE(verify_signature(impostor, *sig, content));

  std::string tampered = sig_text;
  auto at = tampered.find("trusted release");
  ASSERT_NE(at, std::string::npos);
  // Replaces 15 characters with 15, changing only their case. The file and its own signature stay
  // valid, so the refusal must come from the signature that covers the trusted comment.
  tampered.replace(at, 15, "trusted RELEASE");
  r = verify_release_signature(content, base64_of(tampered), base64_of(pub(keys)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signature verification failed: the trusted comment does not match its signature");
}

TEST_F(Minisign, MalformedKeysAndSignaturesAreRefused) {
  const std::string sig_text = vorn::test::minisign_sign(keys, file, "c");
  const std::string key64 = base64_of(pub(keys));
  struct Case {
    std::string sig64, key64, error;
  };
  // Each case damages one input and keeps the other valid, so the error can only concern the
  // damaged one. "RWQ=" decodes to 2 bytes, the number its message reports. The last case has the
  // four lines a signature needs, but its "AAAA" decodes to just 3 bytes.
  const std::vector<Case> cases = {
      {base64_of(sig_text), "not base64!", "the updater's public key is not valid Base64"},
      {base64_of(sig_text), base64_of("untrusted comment: x\nRWQ=\n"),
       "the updater's public key is not a minisign public key: the key holds 2 bytes, not 42"},
      {"***", key64, "the release signature is not valid Base64"},
      {base64_of(sig_text.substr(0, sig_text.find("trusted comment:"))), key64,
       "the release signature is not a minisign signature: a signature has four lines"},
      {base64_of("untrusted comment: x\nAAAA\ntrusted comment: c\nAAAA\n"), key64,
       "the release signature is not a minisign signature: the signature line is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = verify_release_signature(content, c.sig64, c.key64);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The bare key line (without its comment) reads too.
  const std::string text = pub(keys);
  // Starting one past the first newline drops the comment line.
  EXPECT_TRUE(decode_public_key(text.substr(text.find('\n') + 1)));
}
