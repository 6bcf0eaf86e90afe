/*
 * Runs the minisign program as a child process to make key pairs and signatures, and encodes bytes
 * as Base64 through OpenSSL. Signing goes through a file: minisign writes it beside the signed one
 * and its text is read back.
 */
#include "support/minisign_cli.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/process/process.hpp"
#include "support/temp_files.hpp"

namespace vorn::test {

namespace {

// Returns void because the ASSERT macros require it. A failed assertion leaves only this function,
// so the callers still carry on to their own return.
void run_minisign(std::vector<std::string> argv) {
  platform::SpawnOptions o;
  o.argv = std::move(argv);
  auto out = platform::run_and_collect(o, platform::RunOptions{std::string(), std::chrono::seconds(30)});
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->status.success()) << out->stderr_bytes;
}

}  // namespace

MinisignKeyPair minisign_generate(const std::filesystem::path& folder, const std::string& name) {
  MinisignKeyPair keys{folder / (name + ".pub"), folder / (name + ".sec")};
  run_minisign({"minisign", "-G", "-W", "-p", keys.public_key.string(), "-s", keys.secret_key.string()});
  return keys;
}

std::string minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file,
                          const std::string& trusted_comment, bool legacy) {
  const std::filesystem::path sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", keys.secret_key.string(), "-m", file.string(),
                                   "-x",       sig.string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  run_minisign(argv);
  return read_file_text(sig);
}

std::string base64_of(const std::string& bytes) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL. For 4 bytes
  // that is 4 * 2 + 1 = 9; the resize to the returned 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace vorn::test
