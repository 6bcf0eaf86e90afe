#pragma once
// Minisign signatures (Ed25519, libsodium), as the release files carry them.
//
// A public key file: "untrusted comment: ..." then the Base64 of "Ed", the
// 8-byte key id and the 32-byte Ed25519 key. A signature file: an untrusted
// comment line; the Base64 of the algorithm ("Ed": Ed25519 over the data,
// "ED": Ed25519 over the data's BLAKE2b-512 hash), the key id and the 64-byte
// signature; "trusted comment: <text>"; the Base64 of the global signature,
// Ed25519 over the signature bytes followed by the trusted comment's text.
//
// A signature verifies when its key id is the key's, the signature holds for
// the data, and the global signature holds for the trusted comment.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorn::updater_service {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; "Ed" is the legacy form over the data itself
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it (upper-case hexadecimal of the id read
// as a little-endian number, without leading zeros).
std::string key_id_text(const MinisignKeyId& id);

// The text of a public key file (its comment line may be left out).
Result<MinisignPublicKey> decode_public_key(std::string_view text);
// The text of a signature file.
Result<MinisignSignature> decode_signature(std::string_view text);

Result<void> verify_signature(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data);

// The form the release settings use: the public key file and the signature
// file each as Base64 of their text.
Result<void> verify_release_signature(std::string_view data, std::string_view signature_base64,
                                      std::string_view pubkey_base64);

// The same check over data that arrives in pieces (a download streamed to a
// file): the key and signature are read first, each piece is hashed as it
// comes, and `finish` gives the verdict. The legacy form ("Ed", a signature
// over the data itself) needs the whole data at the end: `finish` asks
// `whole_data` for it then, and only then.
class ReleaseSignatureCheck {
 public:
  static Result<ReleaseSignatureCheck> start(std::string_view signature_base64, std::string_view pubkey_base64);
  void update(std::string_view piece);
  Result<void> finish(const std::function<Result<std::string>()>& whole_data);

 private:
  struct HashState;  // the BLAKE2b state of the pieces so far
  struct HashStateFree {
    void operator()(HashState* s) const;
  };
  ReleaseSignatureCheck() = default;
  MinisignPublicKey key_;
  MinisignSignature sig_;
  std::unique_ptr<HashState, HashStateFree> hash_;
};

}  // namespace vorn::updater_service
