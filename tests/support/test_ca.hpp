#pragma once
// A certificate authority made for one test run, and a server certificate it
// signed for 127.0.0.1 and localhost, written as PEM files into a folder: a
// loopback HTTPS server (cpp-httplib's SSLServer) serves with the server's
// files, and the client under test trusts `ca_cert` in place of the system's
// authorities. Nothing of it is trusted anywhere else.
#include <filesystem>

namespace vorn::test {

struct TestCa {
  std::filesystem::path ca_cert;      // the authority's certificate
  std::filesystem::path server_cert;  // the server's certificate (127.0.0.1, localhost)
  std::filesystem::path server_key;   // the server's private key
};

// Makes the authority and the server's certificate in `folder` (which must
// exist). Throws std::runtime_error when OpenSSL fails.
TestCa make_test_ca(const std::filesystem::path& folder);

}  // namespace vorn::test
