/*
 * Finds out whether a newer release exists and downloads its installer, keeping the file only when
 * its signature verifies. Settings come from the manifest, directly or through the state the
 * plug-in service registered, and an environment variable can replace the endpoints; build_updater
 * joins them with the running version into an Updater. Its check asks the endpoints in turn and
 * has read_release judge the answer. The resulting release goes to download, which streams the
 * installer into a temporary file while hashing it, and returns the path and the SHA-256. Nothing
 * here starts the installer.
 */
#include "updater_service/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <sodium.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/app_identity.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/whole_file.hpp"
#include "base/text/utf8.hpp"
#include "commands/web/http_client.hpp"
#include "ipc/strict_json.hpp"
#include "ipc/value.hpp"
#include "manifest/manifest.hpp"
#include "updater_service/digest.hpp"
#include "updater_service/https_get.hpp"
#include "updater_service/minisign.hpp"
#include "updater_service/semver.hpp"
#include "updater_service/times.hpp"

namespace vorn::updater_service {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The URL's scheme, or the parser's reason when the text is no URL.
Result<std::string> url_scheme(std::string_view text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return err("out of memory");
  const std::string s(text);
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  char* scheme = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  // The scheme is copied first because libcurl owns the allocation and needs it back through
  // curl_free.
  std::string out(scheme);
  curl_free(scheme);
  return out;
}

UpdaterError other(std::string text) { return UpdaterError{UpdaterError::Kind::Other, std::move(text)}; }

// An absent key and an explicit null both give an empty optional; a value that cannot be read as a
// string is an error.
Result<std::optional<std::string>> optional_text(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
  auto s = ipc::read_string(*it);
  if (!s) return errf("invalid value for `{}`: {}", key, s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<std::string> required_text(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return errf("missing field `{}`", key);
  auto s = ipc::read_string(*it);
  if (!s) return errf("invalid value for `{}`: {}", key, s.error());
  return std::move(*s);
}

struct PlatformEntry {
  std::string url;
  std::string signature;
};

Result<PlatformEntry> read_entry(const json& v) {
  if (!v.is_object()) return err(ipc::invalid_type_text(v, "struct ReleaseManifestPlatform"));
  auto url = required_text(v, "url");
  if (!url) return err(url.error());
  auto sig = required_text(v, "signature");
  if (!sig) return err(sig.error());
  return PlatformEntry{std::move(*url), std::move(*sig)};
}

}  // namespace

// `name` is what the error text calls the URL; the manifest's endpoint is passed as its own name.
Result<void> check_endpoint(std::string_view url, std::string_view name) {
  auto scheme = url_scheme(url);
  if (!scheme) return errf("{} is not a valid URL: {}", name, scheme.error());
  if (*scheme != "https") return err(std::string(INSECURE_ENDPOINT_TEXT));
  return {};
}

Result<UpdaterSettings> settings_from_manifest() {
  UpdaterSettings s;
  const std::string endpoint(manifest::updater_endpoint());
  if (auto ok = check_endpoint(endpoint, endpoint); !ok) return err(ok.error());
  s.endpoints = {endpoint};
  s.pubkey = std::string(manifest::updater_pubkey());
  return s;
}

Result<void> register_updater_plugin(const AppHandle& app) {
  // A second call keeps the settings already registered. When the manifest's endpoint is refused,
  // nothing is registered and the error goes to the caller.
  if (app.try_state<UpdaterPluginState>()) return {};
  auto settings = settings_from_manifest();
  if (!settings) return err(settings.error());
  app.states().manage(std::make_shared<UpdaterPluginState>(UpdaterPluginState{std::move(*settings)}));
  return {};
}

bool is_no_release_for_platform_error(const UpdaterError& e) {
  // The kind decides first; otherwise the text is searched for "platforms" in any mix of ASCII
  // case. The wording of errors therefore matters to this function, so check it when changing a
  // text that contains that word.
  if (e.kind == UpdaterError::Kind::NoPlatformEntry) return true;
  std::string lower = e.text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("platforms") != std::string::npos;
}

// Validates the whole description before comparing versions, so a malformed one is an error even
// when its release is old. An empty optional means that there is nothing newer.
std::expected<std::optional<Release>, UpdaterError> read_release(std::string_view json_text,
                                                                 std::string_view current_version) {
  auto parsed = ipc::parse_json_strict(json_text);
  if (!parsed) return std::unexpected(other(fmt::format("the release description is not valid JSON: {}", parsed.error())));
  const json& doc = *parsed;
  if (!doc.is_object()) {
    return std::unexpected(other(
        fmt::format("the release description is not valid: {}", ipc::invalid_type_text(doc, "a JSON object"))));
  }
  auto fail = [](const std::string& why) {
    return std::unexpected(other(fmt::format("the release description is not valid: {}", why)));
  };
  auto version_text = required_text(doc, "version");
  if (!version_text) return fail(version_text.error());
  // A view into `version_text`, which must stay alive while the prefix is removed: "v1.4.0" is
  // parsed as "1.4.0".
  std::string_view vt = *version_text;
  while (vt.starts_with('v')) vt.remove_prefix(1);
  auto version = parse_semver(vt);
  if (!version) return fail(fmt::format("invalid value for `version`: {}", version.error()));
  auto notes = optional_text(doc, "notes");
  if (!notes) return fail(notes.error());
  auto date_text = optional_text(doc, "pub_date");
  if (!date_text) return fail(date_text.error());
  std::optional<std::string> pub_date;
  if (*date_text) {
    auto d = publication_date_text(**date_text);
    if (!d) return fail(fmt::format("invalid value for `pub_date`: {}", d.error()));
    pub_date = std::move(*d);
  }

  // The platforms' entries are read whole, also when the release is not newer.
  std::optional<PlatformEntry> entry;
  // Only noted here and reported after the version comparison: a release without this platform
  // matters to the user only if it is newer than the running one.
  bool missing_platform = false;
  auto platforms = doc.find("platforms");
  if (platforms != doc.end()) {
    if (!platforms->is_object()) return fail(ipc::invalid_type_text(*platforms, "a map of platforms"));
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      auto e = read_entry(it.value());
      if (!e) return fail(fmt::format("platforms.{}: {}", it.key(), e.error()));
      if (it.key() == PLATFORM_KEY) entry = std::move(*e);
    }
    missing_platform = !entry;
  } else {
    // Without a `platforms` key the description itself serves as the single entry, with `url` and
    // `signature` at its top level.
    auto e = read_entry(doc);
    if (!e) return fail(e.error());
    entry = std::move(*e);
  }

  auto current = parse_semver(current_version);
  if (!current) return std::unexpected(other(fmt::format("the running version is not valid: {}", current.error())));
  // Equal versions count as not newer: "v1.4.0" offered to a running 1.4.0 gives no release.
  if (!(*version > *current)) return std::optional<Release>{};
  if (missing_platform) {
    return std::unexpected(UpdaterError{
        UpdaterError::Kind::NoPlatformEntry,
        fmt::format("the platform `{}` was not found in the response `platforms` object", PLATFORM_KEY)});
  }
  // `entry` is set from here on: the single-entry form filled it or returned, and the map form
  // without it has just returned above.
  Release r;
  // Rendered from the parsed version, so the leading "v" is gone.
  r.version = version->to_string();
  r.notes = std::move(*notes);
  r.pub_date = std::move(pub_date);
  r.url = std::move(entry->url);
  r.signature = std::move(entry->signature);
  return std::optional<Release>(std::move(r));
}

// The first endpoint with a usable answer decides. A failed transfer, a bad status or an invalid
// description moves on to the next one, and if none is left the error of the last failure is
// returned.
std::expected<std::optional<Release>, UpdaterError> Updater::check() const {
  std::optional<UpdaterError> last_error;
  for (const auto& endpoint : settings_.endpoints) {
    // Fresh for each endpoint, so the part of a body received before a failure cannot mix with the
    // next answer.
    std::string body;
    HttpsGet get{endpoint, {"Accept: application/json"}, settings_.ca_file, settings_.stall_limit};
    get.max_body = settings_.max_description_bytes;
    get.body_name = "the release description";
    auto got = https_get(get, [&](const HttpsStatus&, std::string_view piece) -> Result<void> {
      body.append(piece);
      return {};
    });
    if (!got) {
      last_error = other(got.error());
      continue;
    }
    // Status 204 is a full answer, "no release", and ends the search before the empty body would
    // be parsed as JSON.
    if (got->status == 204) return std::optional<Release>{};
    if (!is_success(got->status)) {
      last_error = other(fmt::format("Could not fetch a valid release JSON from the remote: status {}",
                                     commands::web::status_with_reason(static_cast<std::uint16_t>(got->status))));
      continue;
    }
    auto release = read_release(body, current_version_);
    // A missing platform entry is not retried elsewhere: the description was valid, so the error
    // is returned at once with its kind intact.
    if (!release && release.error().kind == UpdaterError::Kind::Other) {
      last_error = release.error();
      continue;
    }
    return release;
  }
  if (last_error) return std::unexpected(std::move(*last_error));
  return std::unexpected(other("Updater does not have any endpoints set."));
}

Result<DownloadedInstaller> Updater::download(const Release& release, const fs::path& folder,
                                             const ProgressFn& progress) const {
  // The key and the signature are read before a byte is fetched.
  auto check = ReleaseSignatureCheck::start(release.signature, settings_.pubkey);
  if (!check) return err(check.error());

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return errf("download: create_dir_all({}) failed: {}", folder.string(), os_error_text(ec.value()));
  std::uint8_t random[8];
  randombytes_buf(random, sizeof random);
  const fs::path part = folder / (".download-" + to_hex_lower(random) + ".part");
  // O_EXCL and O_NOFOLLOW make the open fail if the name already exists, even as a symbolic link,
  // so the bytes go into a new file. Mode 0600 leaves it without execute permission; staging adds
  // that later.
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errf("download: create({}) failed: {}", part.string(), os_error_text(errno));
  // Removed on every way out but success.
  struct RemovePart {
    // Refers to `part`, which is declared earlier and so outlives the guard.
    const fs::path& path;
    bool keep = false;
    ~RemovePart() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove_part{part};

  Sha256Stream sha;
  HttpsGet get{release.url, {"Accept: application/octet-stream"}, settings_.ca_file, settings_.stall_limit};
  get.max_body = settings_.max_installer_bytes;
  get.body_name = "the installer";
  auto got = https_get(get, [&](const HttpsStatus& status, std::string_view piece) -> Result<void> {
    // A write may take fewer bytes than asked, so the loop goes on with the rest. An interrupted
    // write is repeated, and a write of 0 bytes, which sets no errno, is reported as EIO.
    for (std::string_view left = piece; !left.empty();) {
      const ssize_t n = ::write(fd.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return errf("download: write({}) failed: {}", part.string(), os_error_text(n < 0 ? errno : EIO));
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    // The hash and the signature check get the same bytes in the same order as the file, and only
    // after the piece is fully written.
    sha.update(piece);
    check->update(piece);
    if (progress) progress(piece.size(), status.total);
    return {};
  });
  if (!got) return err(got.error());
  // The callback does not look at the status, so this test must come before verification; the
  // guard removes whatever was written.
  if (!is_success(got->status)) {
    return errf("Download request failed with status: {}",
                commands::web::status_with_reason(static_cast<std::uint16_t>(got->status)));
  }
  // release() gives up ownership before close, so the descriptor is not closed a second time. If
  // fsync fails, close is skipped here and `fd` still closes it. Both results count, because a
  // write error may surface only at this point.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    return errf("download: write({}) failed: {}", part.string(), os_error_text(errno));
  }
  // The callback lets the check get the whole installer back from disk, so the download itself
  // need not keep it in memory. It reads by path, so it must come after the writes are complete.
  auto verified = check->finish([&]() -> Result<std::string> {
    auto text = read_whole_file(part.string());
    if (!text) return errf("download: read({}) failed: {}", part.string(), os_error_text(text.error()));
    return std::move(*text);
  });
  if (!verified) return err(verified.error());
  // Set only after verification; from here on the caller is responsible for the file.
  remove_part.keep = true;
  return DownloadedInstaller{part, to_hex_lower(sha.finish())};
}

Result<Updater> build_updater(const AppHandle& app, const EnvReader& env) {
  UpdaterSettings settings;
  if (auto plugin = app.try_state<UpdaterPluginState>()) {
    // A copy, so the override below affects this updater and leaves the registered settings as
    // they were.
    settings = plugin->settings;
  } else {
    auto s = settings_from_manifest();
    if (!s) return err(s.error());
    settings = std::move(*s);
  }
  // A value that is not UTF-8 is ignored, while one that is no URL or not https is an error, with
  // no falling back to the manifest's endpoint. An accepted value replaces the whole list, but the
  // public key stays, so installers from there must carry a signature that verifies with the same
  // key.
  if (auto value = env(ENDPOINT_ENV); value && utf8_valid(*value)) {
    auto scheme = url_scheme(*value);
    if (!scheme) return errf("{} is not a valid URL: {}", ENDPOINT_ENV, scheme.error());
    if (*scheme != "https") return errf("failed to apply {} override: {}", ENDPOINT_ENV, INSECURE_ENDPOINT_TEXT);
    settings.endpoints = {*value};
  }
  if (settings.endpoints.empty()) return err("Updater does not have any endpoints set.");
  return Updater(std::move(settings), std::string(APP_VERSION));
}

// Starting the service registers the plug-in state, and a refused endpoint becomes the start's
// error.
Service updater_plugin_service() {
  Service s;
  s.name = "updater plug-in";
  s.start = [](ServiceContext& c) { return register_updater_plugin(c.app); };
  return s;
}

}  // namespace vorn::updater_service
