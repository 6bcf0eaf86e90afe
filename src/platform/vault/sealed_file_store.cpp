/*
 * Keeps all credentials of a profile folder in one encrypted file that is read, changed and
 * rewritten as a whole. Each operation takes the object's mutex, then opens and locks the key file
 * through open_key, decrypts the entries with load and, when something changed, encrypts and
 * replaces the file with save. The lock lives as long as the Key object, so the whole
 * read-change-write is one step to other processes too. Nothing decrypted is cached between calls.
 */
#include "platform/vault/sealed_file_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"

namespace vorn::platform::vault {
namespace {

namespace fs = std::filesystem;

// File layout: MAGIC (8 bytes, also the associated data), nonce (24 bytes),
// ciphertext with its 16-byte tag. Plaintext: entries sorted by account,
// each as u32le account length, account, u32le value length, value.
constexpr std::array<unsigned char, 8> MAGIC = {'V', 'O', 'R', 'N', 'V', 'L', 'T', 1};
// libsodium fixes these at 32, 24 and 16 bytes, so the smallest sealed file that can be accepted
// is 8 + 24 + 16 = 48 bytes.
constexpr std::size_t KEY_BYTES = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_BYTES = crypto_aead_xchacha20poly1305_ietf_ABYTES;

std::string errno_text(int code) { return std::generic_category().message(code); }

// Bytes that hold secrets are wiped before their memory is released.
struct SecretBytes {
  std::vector<unsigned char> bytes;
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes(n) {}
  // The deleted copies together with the destructor also rule out moves, so a buffer has one owner
  // that wipes it. This is why Key, which contains one, is handed around in a unique_ptr.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

// The decrypted entries of one operation. The map's ordering gives the file its sorted layout, and
// the destructor wipes the values but not the account names.
struct Entries {
  std::map<std::string, std::string> map;
  Entries() = default;
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;
  ~Entries() {
    for (auto& [k, v] : map) {
      if (!v.empty()) sodium_memzero(v.data(), v.size());
    }
  }
};

// Owns one descriptor, with -1 meaning none. For the key file, closing it also releases the flock,
// so destroying a Key ends the exclusive section.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Appends everything up to end of file to `out`. A read cut off by a signal is repeated, and a
// short read only means another round.
Result<void> read_all(int fd, std::vector<unsigned char>& out, const fs::path& path) {
  unsigned char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(failure_text(fmt::format("cannot read {}: {}", path.string(), errno_text(errno))));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  // The key file passes through this stack buffer as well, so its bytes are cleared before
  // returning.
  sodium_memzero(buf, sizeof buf);
  return {};
}

// Makes a rename or removal in `dir` survive a power loss. It is best effort: the change itself
// has already happened, so a failure is not reported.
void fsync_dir(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
}

// Writes `data` to a fresh temporary sibling (mode 0600), syncs it and moves
// it over `target` (rename), or there only when nothing is at `target` yet
// (exclusive). Sets `*existed` when the exclusive move lost a race.
Result<void> write_secret_file(const fs::path& target, const unsigned char* data, std::size_t size, bool exclusive,
                               bool* existed = nullptr) {
  auto written = vorn::write_file_atomically(
      target, std::string_view(reinterpret_cast<const char*>(data), size), {.mode = 0600, .no_replace = exclusive});
  if (written) return {};
  const auto& e = written.error();
  // Until the rename the trouble lies with the temporary file, so the text names that one; later
  // failures name the target.
  if (failed_before_rename(e)) {
    return err(failure_text(
        fmt::format("cannot {} {}: {}", atomic_write_step_verb(e.step), e.temp.string(), errno_text(e.code))));
  }
  // Losing the race for an exclusive create counts as success, since a file is now in place and
  // the caller can use the winner's.
  if (exclusive && e.step == AtomicWriteStep::Rename && e.code == EEXIST && existed) {
    *existed = true;
    return {};
  }
  return err(failure_text(
      fmt::format("cannot {} {}: {}", exclusive ? "create" : "replace", target.string(), errno_text(e.code))));
}

// lstat does not follow links, so a dangling symbolic link counts as existing. ENOTDIR means a
// parent is not a folder, so nothing can be there.
Result<bool> exists_nofollow(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return err(failure_text(fmt::format("cannot inspect {}: {}", p.string(), errno_text(errno))));
}

// Lowest byte first whatever the machine's byte order: 300 (0x12C) becomes 2C 01 00 00.
void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Needs pos <= in.size(), or the subtraction would wrap around. On false `pos` has not moved.
bool get_u32(const std::vector<unsigned char>& in, std::size_t& pos, std::uint32_t& v) {
  if (in.size() - pos < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[pos + i]) << (8 * i);
  pos += 4;
  return true;
}

class SealedFileStore final : public CredentialStore {
 public:
  explicit SealedFileStore(fs::path folder)
      : folder_(std::move(folder)),
        sealed_path_(folder_ / SEALED_FILE_NAME),
        key_path_(folder_ / SEALED_KEY_FILE_NAME) {
    // sodium_init answers 1 when it already ran, so only a negative result is a failure. A
    // constructor cannot return an error, so the flag makes each later operation report it.
    if (sodium_init() < 0) sodium_ok_ = false;
  }

  std::string describe() const override { return fmt::format("the sealed file {}", sealed_path_.string()); }

  Result<std::optional<std::string>> read(std::string_view account) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (!sodium_ok_) return err(failure_text("libsodium could not be initialised"));
    // Reading never creates a key, so looking up an account leaves an unused profile folder
    // untouched.
    auto key = open_key(false);
    if (!key) return err(key.error());
    if (!(*key)->fd) return std::optional<std::string>{};  // nothing was ever stored
    Entries entries;
    if (auto l = load(**key, entries); !l) return err(l.error());
    auto it = entries.map.find(std::string(account));
    if (it == entries.map.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }

  // The visible label is ignored because the file format has no place for it. An empty value is
  // stored as an entry of its own and reads back as empty text, not as missing.
  Result<void> write(std::string_view account, std::string_view, std::string_view value) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (!sodium_ok_) return err(failure_text("libsodium could not be initialised"));
    auto key = open_key(true);
    if (!key) return err(key.error());
    Entries entries;
    if (auto l = load(**key, entries); !l) return err(l.error());
    std::string& slot = entries.map[std::string(account)];
    // The old value is wiped first because assign may move to a larger buffer and release the old
    // one with the secret still in it.
    if (!slot.empty()) sodium_memzero(slot.data(), slot.size());
    slot.assign(value.data(), value.size());
    return save(**key, entries);
  }

  Result<void> erase(std::string_view account) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (!sodium_ok_) return err(failure_text("libsodium could not be initialised"));
    auto key = open_key(false);
    if (!key) return err(key.error());
    if (!(*key)->fd) return {};
    Entries entries;
    if (auto l = load(**key, entries); !l) return err(l.error());
    auto it = entries.map.find(std::string(account));
    // A missing account returns before save, so the file is not rewritten for nothing.
    if (it == entries.map.end()) return {};
    // The destructor of Entries only sees what is still in the map, so the removed value has to be
    // wiped here.
    if (!it->second.empty()) sodium_memzero(it->second.data(), it->second.size());
    entries.map.erase(it);
    return save(**key, entries);
  }

 private:
  // The key, read while its file is locked exclusively (this also serialises
  // other processes that use the same profile folder).
  struct Key {
    Fd fd;
    SecretBytes bytes{KEY_BYTES};
  };

  // Opens and locks the key file. Without `create` a missing key answers an
  // empty Key (no entry can exist), unless a sealed file exists without it.
  Result<std::unique_ptr<Key>> open_key(bool create) {
    auto key = std::make_unique<Key>();
    // Two rounds are enough: the first may find no key and create it, the second opens what is
    // then there. An existing key ends the loop in the first round.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // O_NOFOLLOW makes a symbolic link in place of the key an error instead of reading whatever
      // it points to.
      int fd = ::open(key_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        key->fd.reset(fd);
        break;
      }
      if (errno != ENOENT) {
        return err(failure_text(fmt::format("cannot open {}: {}", key_path_.string(), errno_text(errno))));
      }
      // This check must come before a key is created: a new key could not decrypt the existing
      // file, which would then be treated as damaged and moved aside.
      auto sealed = exists_nofollow(sealed_path_);
      if (!sealed) return err(sealed.error());
      if (*sealed) {
        return err(failure_text(fmt::format("the key of {} is missing ({}); the file is not read",
                                            sealed_path_.string(), key_path_.string())));
      }
      if (!create) return key;
      std::error_code ec;
      fs::create_directories(folder_, ec);
      if (ec) {
        return err(failure_text(fmt::format("cannot create {}: {}", folder_.string(), ec.message())));
      }
      SecretBytes fresh(KEY_BYTES);
      crypto_aead_xchacha20poly1305_ietf_keygen(fresh.bytes.data());
      bool existed = false;
      // The create is exclusive because another process may have made a key since the open above
      // and already sealed entries with it; replacing that key would make them unreadable.
      if (auto w = write_secret_file(key_path_, fresh.bytes.data(), KEY_BYTES, true, &existed); !w) {
        return err(w.error());
      }
      // Created here, or by a concurrent writer: open it on the next round.
    }
    if (!key->fd) return err(failure_text(fmt::format("cannot open {}", key_path_.string())));
    // The lock sits on the key file because this class never replaces it. The sealed file gets a
    // new inode with each save, so a lock on it would stay with the old one. The call waits until
    // the current holder is done.
    while (::flock(key->fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        return err(failure_text(fmt::format("cannot lock {}: {}", key_path_.string(), errno_text(errno))));
      }
    }
    std::vector<unsigned char> raw;
    auto r = read_all(key->fd.get(), raw, key_path_);
    if (!r) return err(r.error());
    if (raw.size() != KEY_BYTES) {
      sodium_memzero(raw.data(), raw.size());
      return err(failure_text(fmt::format("{} is damaged; {} is not read", key_path_.string(),
                                          sealed_path_.string())));
    }
    std::memcpy(key->bytes.bytes.data(), raw.data(), KEY_BYTES);
    sodium_memzero(raw.data(), raw.size());
    return key;
  }

  // Fills `entries` from the sealed file; the caller must hold the key's lock. On an error
  // `entries` may be partly filled and must be dropped, as the callers do.
  Result<void> load(const Key& key, Entries& entries) {
    if (!key.fd) return {};
    Fd fd(::open(sealed_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      // A key without a sealed file is a normal empty store: before the first save, or after the
      // last entry was erased.
      if (errno == ENOENT) return {};
      return err(failure_text(fmt::format("cannot open {}: {}", sealed_path_.string(), errno_text(errno))));
    }
    std::vector<unsigned char> sealed;
    if (auto r = read_all(fd.get(), sealed, sealed_path_); !r) return r;
    // The call that finds the file damaged reports it; the file is moved
    // aside, so the calls after it work on a fresh store.
    auto refused = [&] {
      set_damaged_file_aside();
      return err(failure_text(fmt::format("{} failed its integrity check; it is not read",
                                          sealed_path_.string())));
    };
    // The length test comes first, so the comparison and the subtractions below stay within the
    // buffer.
    if (sealed.size() < MAGIC.size() + NONCE_BYTES + TAG_BYTES ||
        std::memcmp(sealed.data(), MAGIC.data(), MAGIC.size()) != 0) {
      return refused();
    }
    const unsigned char* nonce = sealed.data() + MAGIC.size();
    const unsigned char* cipher = nonce + NONCE_BYTES;
    std::size_t cipher_len = sealed.size() - MAGIC.size() - NONCE_BYTES;
    SecretBytes plain(cipher_len - TAG_BYTES);
    unsigned long long plain_len = 0;
    // The header is authenticated along with the ciphertext, so a change to the header, nonce,
    // ciphertext or tag, or a different key, fails here.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.bytes.data(), &plain_len, nullptr, cipher, cipher_len,
                                                   MAGIC.data(), MAGIC.size(), nonce,
                                                   key.bytes.bytes.data()) != 0) {
      return refused();
    }
    const auto& p = plain.bytes;
    std::size_t pos = 0;
    // Each length is checked against the bytes left before it is used. Account "a" with value "xy"
    // takes 4 + 1 + 4 + 2 = 11 bytes, which makes a file of 8 + 24 + 11 + 16 = 59. Should an
    // account appear twice, the later value wins.
    while (pos < p.size()) {
      std::uint32_t klen = 0, vlen = 0;
      if (!get_u32(p, pos, klen) || p.size() - pos < klen) return refused();
      std::string account(reinterpret_cast<const char*>(p.data() + pos), klen);
      pos += klen;
      if (!get_u32(p, pos, vlen) || p.size() - pos < vlen) return refused();
      entries.map[std::move(account)].assign(reinterpret_cast<const char*>(p.data() + pos), vlen);
      pos += vlen;
    }
    return {};
  }

  // Moves the damaged sealed file to "vault.sealed.damaged-<UTC time>" beside
  // it (with "-2", "-3", ... when that name is taken), never over another
  // file, and never deletes it: what it held may still be recovered by hand.
  // Called with the key file locked, so no other writer of this folder
  // replaced it since it was read.
  void set_damaged_file_aside() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = fmt::format("{}.damaged-{}", sealed_path_.filename().string(), stamp);
    int error = 0;
    for (int n = 1; n <= 1000; ++n) {
      fs::path aside = folder_ / (n == 1 ? base : fmt::format("{}-{}", base, n));
      error = move_without_replacing(sealed_path_, aside);
      if (error == 0) {
        fsync_dir(folder_);
        VLOG_WARN(LOG_TARGET,
                  "{} failed its integrity check: it was moved to {} and is kept there; the secrets it held "
                  "are not read, and new ones go to a fresh {}",
                  sealed_path_.string(), aside.string(), sealed_path_.filename().string());
        return;
      }
      // Only a taken name is worth another suffix; other errors would recur with the next name.
      if (error != EEXIST) break;
    }
    VLOG_WARN(LOG_TARGET, "{} failed its integrity check and could not be moved aside ({}); it stays in place",
              sealed_path_.string(), errno_text(error));
  }

  // rename() that fails with EEXIST instead of replacing `to`; 0 or errno.
  static int move_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL comes from a file system that lacks the flag, ENOSYS from a kernel that lacks the
    // call. Other errors are real answers, EEXIST among them.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: link() never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // If the old name cannot be removed, the new link is taken back, so the file does not stay
    // under two names.
    if (::unlink(from.c_str()) != 0) {
      int e = errno;
      ::unlink(to.c_str());
      return e;
    }
    return 0;
  }

  Result<void> save(const Key& key, const Entries& entries) {
    // An empty store is kept as no file at all, which load reads back as no entries. The key file
    // stays and is used again by the next write.
    if (entries.map.empty()) {
      if (::unlink(sealed_path_.c_str()) != 0 && errno != ENOENT) {
        return err(failure_text(fmt::format("cannot remove {}: {}", sealed_path_.string(), errno_text(errno))));
      }
      fsync_dir(folder_);
      return {};
    }
    SecretBytes plain;
    for (const auto& [account, value] : entries.map) {
      put_u32(plain.bytes, static_cast<std::uint32_t>(account.size()));
      plain.bytes.insert(plain.bytes.end(), account.begin(), account.end());
      put_u32(plain.bytes, static_cast<std::uint32_t>(value.size()));
      plain.bytes.insert(plain.bytes.end(), value.begin(), value.end());
    }
    std::vector<unsigned char> sealed(MAGIC.size() + NONCE_BYTES + plain.bytes.size() + TAG_BYTES);
    std::memcpy(sealed.data(), MAGIC.data(), MAGIC.size());
    unsigned char* nonce = sealed.data() + MAGIC.size();
    // The same key seals every save, so each one needs a new nonce; repeating one would expose how
    // two versions differ. At 24 bytes, random nonces practically never collide, so no counter has
    // to be stored.
    randombytes_buf(nonce, NONCE_BYTES);
    unsigned long long cipher_len = 0;
    // The ciphertext and its tag go straight behind the nonce and exactly fill the space reserved
    // above.
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + NONCE_BYTES, &cipher_len, plain.bytes.data(),
                                               plain.bytes.size(), MAGIC.data(), MAGIC.size(), nullptr, nonce,
                                               key.bytes.bytes.data());
    // Replacing by rename means a crash leaves either the old complete file or the new one.
    return write_secret_file(sealed_path_, sealed.data(), sealed.size(), false);
  }

  // Held for the whole of read, write and erase, so threads sharing this object take turns; the
  // flock does the same between processes.
  std::mutex mutex_;
  bool sodium_ok_ = true;
  fs::path folder_;
  fs::path sealed_path_;
  fs::path key_path_;
};

}  // namespace

// Only builds the paths and starts libsodium. The folder and its files are not touched until an
// operation runs, and disk errors show up there.
std::shared_ptr<CredentialStore> make_sealed_file_store(std::filesystem::path folder) {
  return std::make_shared<SealedFileStore>(std::move(folder));
}

}  // namespace vorn::platform::vault
