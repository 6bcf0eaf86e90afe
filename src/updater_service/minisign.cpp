/*
 * Decodes minisign keys and signatures and checks them with libsodium. Data held in memory goes
 * through verify_signature; data arriving in pieces goes through ReleaseSignatureCheck, with
 * start, then update for each piece in order, then finish. Both ways compare key ids first and end
 * in check_signatures, which tests the signature over the data or its hash and then the one over
 * the trusted comment. The release functions first undo an outer Base64 layer around the key and
 * signature texts.
 */
#include "updater_service/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <sodium.h>

#include "base/text/base64.hpp"
#include "base/text/ascii.hpp"

namespace vorn::updater_service {

namespace {

constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Both layouts put the two algorithm letters at offset 0, the key id at 2 and the key or signature
// at 10, which gives 42 and 74 bytes; the copies below use these offsets.
constexpr std::size_t KEY_BYTES = 2 + 8 + 32;
constexpr std::size_t SIG_BYTES = 2 + 8 + 64;

// sodium_init answers 0 the first time, 1 when already started and -1 on failure. The static runs
// it once, even with several threads calling.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits at line feeds and drops one carriage return before each, so "a\r\nb\n" gives "a" and "b"
// with no empty last line. The pieces are views into the text, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text) { return decode_base64(trim_bytes(text, " \t")); }

std::optional<std::string> base64_text(std::string_view text) {
  auto bytes = base64_bytes(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

// Byte 7 is shifted in first and ends up highest: an id of 0x34, 0x12 and six zero bytes becomes
// 0x1234 and prints as "1234".
std::string key_id_text(const MinisignKeyId& id) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | id[static_cast<std::size_t>(i)];
  return fmt::format("{:X}", v);
}

Result<MinisignPublicKey> decode_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::size_t i = 0;
  // The comment line is optional, but a text holding only that line has no key. Lines after the
  // key line are ignored.
  if (i < lines.size() && lines[i].starts_with("untrusted comment:")) ++i;
  if (i >= lines.size()) return err("no key line");
  auto bytes = base64_bytes(lines[i]);
  if (!bytes) return err("the key line is not Base64");
  // The exact size is required before any byte is indexed or copied, so the fixed offsets stay
  // within the buffer.
  if (bytes->size() != KEY_BYTES) return errf("the key holds {} bytes, not {}", bytes->size(), KEY_BYTES);
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return err("the key is not an Ed25519 key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignSignature> decode_signature(std::string_view text) {
  auto lines = lines_of(text);
  // Four lines are the minimum; later ones are ignored.
  if (lines.size() < 4) return err("a signature has four lines");
  if (!lines[0].starts_with("untrusted comment:")) return err("the first line is not an untrusted comment");
  auto sig = base64_bytes(lines[1]);
  if (!sig || sig->size() != SIG_BYTES) return err("the signature line is not a minisign signature");
  if (!lines[2].starts_with(TRUSTED_PREFIX)) return err("the third line is not a trusted comment");
  auto global = base64_bytes(lines[3]);
  if (!global || global->size() != 64) return err("the global signature line is not a signature");
  MinisignSignature out;
  // Only the case of the second letter tells the two forms apart, and it decides whether the
  // signature is checked against the hash or the data itself.
  const char a0 = static_cast<char>((*sig)[0]), a1 = static_cast<char>((*sig)[1]);
  if (a0 == 'E' && a1 == 'D') {
    out.prehashed = true;
  } else if (a0 == 'E' && a1 == 'd') {
    out.prehashed = false;
  } else {
    return err("unsupported signature algorithm");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Kept as written, trailing blanks included, because the global signature covers this text and a
  // changed byte would make it fail.
  out.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

namespace {

// Also makes sure libsodium has started, so it has to run before the hashing and verifying calls.
// Comparing ids first lets a signature by another key be reported as such, not as a damaged file.
Result<void> check_key_id(const MinisignPublicKey& key, const MinisignSignature& sig) {
  if (!sodium_ready()) return err("signature verification failed: the crypto library could not start");
  if (sig.key_id != key.key_id) {
    return errf("signature verification failed: signed by key {}, not by the updater's key {}",
                key_id_text(sig.key_id), key_id_text(key.key_id));
  }
  return {};
}

// The signature over the data (or its hash), then the trusted comment's.
Result<void> check_signatures(const MinisignPublicKey& key, const MinisignSignature& sig, const unsigned char* signed_bytes,
                              std::size_t size) {
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes, size, key.key.data()) != 0) {
    return err("signature verification failed: the file does not match its signature");
  }
  // The global signature covers the 64 signature bytes followed directly by the comment text,
  // which binds the comment to this one signature.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return err("signature verification failed: the trusted comment does not match its signature");
  }
  return {};
}

}  // namespace

Result<void> verify_signature(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
  if (auto ok = check_key_id(key, sig); !ok) return ok;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (sig.prehashed) {
    // 64 bytes, the longest BLAKE2b output. The length is itself an input to BLAKE2b, so a shorter
    // hash would not be a prefix of this one and would not verify.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    return check_signatures(key, sig, hash, sizeof hash);
  }
  return check_signatures(key, sig, bytes, data.size());
}

struct ReleaseSignatureCheck::HashState {
  crypto_generichash_state state;
};

// Defined here because deleting needs the complete HashState, which users of the header do not
// see.
void ReleaseSignatureCheck::HashStateFree::operator()(HashState* s) const { delete s; }

namespace {

// Undoes the outer Base64 and decodes both texts, the key first; each of the four failures has its
// own message.
Result<std::pair<MinisignPublicKey, MinisignSignature>> decode_release_pair(std::string_view signature_base64,
                                                                           std::string_view pubkey_base64) {
  auto key_text = base64_text(pubkey_base64);
  if (!key_text) return err("the updater's public key is not valid Base64");
  auto key = decode_public_key(*key_text);
  if (!key) return errf("the updater's public key is not a minisign public key: {}", key.error());
  auto sig_text = base64_text(signature_base64);
  if (!sig_text) return err("the release signature is not valid Base64");
  auto sig = decode_signature(*sig_text);
  if (!sig) return errf("the release signature is not a minisign signature: {}", sig.error());
  return std::pair{*key, std::move(*sig)};
}

}  // namespace

Result<ReleaseSignatureCheck> ReleaseSignatureCheck::start(std::string_view signature_base64,
                                                           std::string_view pubkey_base64) {
  auto pair = decode_release_pair(signature_base64, pubkey_base64);
  if (!pair) return err(pair.error());
  // A signature by another key fails here, before any data has been taken in.
  if (auto ok = check_key_id(pair->first, pair->second); !ok) return err(ok.error());
  ReleaseSignatureCheck check;
  check.key_ = pair->first;
  check.sig_ = std::move(pair->second);
  check.hash_.reset(new HashState);
  // No key is used, and the output length must be the one finish asks for.
  crypto_generichash_init(&check.hash_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
  return check;
}

void ReleaseSignatureCheck::update(std::string_view piece) {
  if (!sig_.prehashed) return;  // the legacy form reads the whole data at the end
  crypto_generichash_update(&hash_->state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

// Call it once, after the last update: finalizing ends the hash state. In the legacy form an error
// from whole_data is passed on as the result.
Result<void> ReleaseSignatureCheck::finish(const std::function<Result<std::string>()>& whole_data) {
  if (sig_.prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&hash_->state, hash, sizeof hash);
    return check_signatures(key_, sig_, hash, sizeof hash);
  }
  auto data = whole_data();
  if (!data) return err(data.error());
  return check_signatures(key_, sig_, reinterpret_cast<const unsigned char*>(data->data()), data->size());
}

Result<void> verify_release_signature(std::string_view data, std::string_view signature_base64,
                                      std::string_view pubkey_base64) {
  auto pair = decode_release_pair(signature_base64, pubkey_base64);
  if (!pair) return err(pair.error());
  return verify_signature(pair->first, pair->second, data);
}

}  // namespace vorn::updater_service
