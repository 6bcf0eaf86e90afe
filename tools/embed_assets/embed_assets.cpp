// Build step: turns a web build's output folder into a C++ source that holds
// every file Brotli-compressed, sorted by URL path, with the SHA-256 policy
// hashes of its scripts and of each page's inline scripts.
//
//   embed_assets --root DIR --output FILE --function NS::NAME [--depfile FILE]
//                [--cache DIR]
//
// The output is rewritten only when its content changes; the depfile lists
// every input file and folder so a change in the web build regenerates it.
// Files are compressed in parallel; with --cache, the compressed form of each
// file is kept under the SHA-256 of its bytes, so an unchanged file (the
// editor's grammars, fonts) is not compressed again on the next build.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // "/" + relative path with "/" separators
  std::vector<std::uint8_t> compressed;
};

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(), data.data(),
                             &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("sha-256 failed");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The compressed form of `data`, from the cache folder when it holds it.
std::vector<std::uint8_t> compress_cached(const std::vector<std::uint8_t>& data, const std::string& cache) {
  if (cache.empty()) return compress(data);
  const fs::path entry = fs::path(cache) / (sha256_hex(data) + ".br");
  std::error_code ec;
  if (fs::is_regular_file(entry, ec)) return read_file(entry);
  std::vector<std::uint8_t> out = compress(data);
  const fs::path tmp = entry.string() + ".tmp" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!f) return out;  // a cache that cannot be written only costs time
  }
  fs::rename(tmp, entry, ec);
  return out;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("sha-256 failed");
  }
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool ok = true;
    for (std::size_t k = 0; k < needle.size() && ok; ++k) ok = lower(hay[i + k]) == needle[k];
    if (ok) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether the attribute text of an opening tag names a `src` attribute.
bool has_src_attribute(std::string_view attrs) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (is_space(attrs[i]) || attrs[i] == '/')) ++i;
    const std::size_t name_start = i;
    while (i < attrs.size() && !is_space(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') ++i;
    std::string name(attrs.substr(name_start, i - name_start));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    if (name == "src") return true;
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && is_space(attrs[i])) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        const char q = attrs[i++];
        while (i < attrs.size() && attrs[i] != q) ++i;
        ++i;
      } else {
        while (i < attrs.size() && !is_space(attrs[i])) ++i;
      }
    }
    if (i == name_start) ++i;
  }
  return false;
}

// The text of every inline script element of a page (no src attribute),
// outside comments.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t comment = html.find("<!--", i);
    const std::size_t tag = find_ci(html, "<script", i);
    if (tag == std::string_view::npos) break;
    if (comment != std::string_view::npos && comment < tag) {
      const std::size_t end = html.find("-->", comment + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    const std::size_t after = tag + 7;
    if (after < html.size() && !is_space(html[after]) && html[after] != '>' && html[after] != '/') {
      i = after;  // <scripts>, <script-x>: not a script element
      continue;
    }
    std::size_t gt = after;
    char quote = 0;
    while (gt < html.size() && (quote != 0 || html[gt] != '>')) {
      if (quote == 0 && (html[gt] == '"' || html[gt] == '\'')) quote = html[gt];
      else if (quote != 0 && html[gt] == quote) quote = 0;
      ++gt;
    }
    if (gt >= html.size()) break;
    const std::string_view attrs = html.substr(after, gt - after);
    const std::size_t close = find_ci(html, "</script", gt + 1);
    if (close == std::string_view::npos) break;
    if (!has_src_attribute(attrs)) out.emplace_back(html.substr(gt + 1, close - gt - 1));
    i = close + 8;
  }
  return out;
}

// A C++ string literal of the bytes (octal escapes are always three digits,
// so no following character can extend them).
void write_bytes(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
  static const char* kDigits = "01234567";
  std::size_t col = 0;
  out << "    \"";
  for (std::uint8_t b : bytes) {
    if (col >= 100) {
      out << "\"\n    \"";
      col = 0;
    }
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != '?') {
      out << static_cast<char>(b);
      ++col;
    } else {
      out << '\\' << kDigits[(b >> 6) & 7] << kDigits[(b >> 3) & 7] << kDigits[b & 7];
      col += 4;
    }
  }
  out << "\"";
}

std::string quoted(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      q += buf;
      continue;
    }
    q += c;
  }
  return q + "\"";
}

std::string depfile_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: embed_assets --root DIR --output FILE --function NS::NAME [--depfile FILE] "
               "[--cache DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root_arg, output, function, depfile, cache;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--root") root_arg = argv[++i];
    else if (a == "--output") output = argv[++i];
    else if (a == "--function") function = argv[++i];
    else if (a == "--depfile") depfile = argv[++i];
    else if (a == "--cache") cache = argv[++i];
    else return usage();
  }
  if (root_arg.empty() || output.empty() || function.empty()) return usage();
  const std::size_t sep = function.rfind("::");
  const std::string ns = sep == std::string::npos ? "" : function.substr(0, sep);
  const std::string name = sep == std::string::npos ? function : function.substr(sep + 2);

  try {
    const fs::path root = fs::path(root_arg);
    if (!fs::is_directory(root)) {
      std::fprintf(stderr, "embed_assets: %s is not a folder\n", root_arg.c_str());
      return 1;
    }
    std::vector<fs::path> inputs;
    std::vector<fs::path> folders{root};
    std::vector<std::pair<std::string, fs::path>> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) {
        folders.push_back(it->path());
        continue;
      }
      if (!it->is_regular_file()) continue;
      std::string rel = fs::relative(it->path(), root).generic_string();
      found.emplace_back("/" + rel, it->path());
    }
    std::sort(found.begin(), found.end());

    if (!cache.empty()) fs::create_directories(cache);
    std::vector<File> files;
    std::vector<std::string> script_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    std::vector<std::vector<std::uint8_t>> contents;
    for (const auto& [path, file] : found) {
      std::vector<std::uint8_t> data = read_file(file);
      inputs.push_back(file);
      const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
      if (path.ends_with(".js")) script_hashes.push_back(sha256_source(text));
      if (path.ends_with(".html")) {
        std::vector<std::string> hashes;
        for (const std::string& script : inline_scripts(text)) hashes.push_back(sha256_source(script));
        pages.emplace_back(path, std::move(hashes));
      }
      files.push_back(File{path, {}});
      contents.push_back(std::move(data));
    }
    // Compression is most of the work: one file at a time per core.
    {
      std::atomic<std::size_t> next{0};
      std::vector<std::string> failures(files.size());
      auto work = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
          try {
            files[i].compressed = compress_cached(contents[i], cache);
          } catch (const std::exception& e) {
            failures[i] = e.what();
          }
        }
      };
      const unsigned n = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
      std::vector<std::thread> workers;
      for (unsigned k = 1; k < n; ++k) workers.emplace_back(work);
      work();
      for (auto& w : workers) w.join();
      for (const auto& f : failures)
        if (!f.empty()) throw std::runtime_error(f);
    }

    std::ostringstream out;
    out << "// Generated by tools/embed_assets from the web build; do not edit.\n"
        << "#include \"manifest/assets/table.hpp\"\n\nnamespace {\n\n"
        << "using vorn::assets::AssetEntry;\nusing vorn::assets::CspSourceHash;\n"
        << "using vorn::assets::HashKind;\nusing vorn::assets::PageHashes;\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out << "// " << files[i].path << "\nalignas(8) constexpr char kData" << i << "[] =\n";
      write_bytes(out, files[i].compressed);
      out << ";\n\n";
    }
    if (!files.empty()) {
      out << "const AssetEntry kEntries[] = {\n";
      for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {" << quoted(files[i].path) << ", {reinterpret_cast<const std::uint8_t*>(kData"
            << i << "), sizeof kData" << i << " - 1}},\n";
      }
      out << "};\n";
    }
    if (!script_hashes.empty()) {
      out << "constexpr CspSourceHash kScriptHashes[] = {\n";
      for (const auto& h : script_hashes) out << "    {HashKind::Script, " << quoted(h) << "},\n";
      out << "};\n";
    }
    std::size_t page_index = 0;
    for (const auto& [page, hashes] : pages) {
      if (!hashes.empty()) {
        out << "constexpr CspSourceHash kPage" << page_index << "[] = {\n";
        for (const auto& h : hashes) out << "    {HashKind::Script, " << quoted(h) << "},\n";
        out << "};\n";
      }
      ++page_index;
    }
    if (!pages.empty()) {
      out << "const PageHashes kPages[] = {\n";
      page_index = 0;
      for (const auto& [page, hashes] : pages) {
        out << "    {" << quoted(page) << ", ";
        if (hashes.empty()) out << "{}";
        else out << "kPage" << page_index;
        out << "},\n";
        ++page_index;
      }
      out << "};\n";
    }
    out << "\n}  // namespace\n\n";
    if (!ns.empty()) out << "namespace " << ns << " {\n\n";
    out << "const vorn::assets::EmbeddedAssetTable& " << name << "() {\n"
        << "  static const vorn::assets::EmbeddedAssetTable table{\n"
        << "      " << (files.empty() ? "{}" : "kEntries") << ",\n"
        << "      " << (script_hashes.empty() ? "{}" : "kScriptHashes") << ",\n"
        << "      " << (pages.empty() ? "{}" : "kPages") << "};\n"
        << "  return table;\n}\n";
    if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";

    const std::string text = out.str();
    bool same = false;
    if (fs::exists(output)) {
      const auto old = read_file(output);
      same = std::string(old.begin(), old.end()) == text;
    }
    if (!same) {
      const std::string tmp = output + ".tmp";
      {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f) throw std::runtime_error("cannot write " + tmp);
      }
      fs::rename(tmp, output);
    }
    if (!depfile.empty()) {
      std::ofstream d(depfile, std::ios::trunc);
      d << depfile_escape(output) << ":";
      for (const auto& p : inputs) d << " \\\n  " << depfile_escape(p.string());
      for (const auto& p : folders) d << " \\\n  " << depfile_escape(p.string());
      d << "\n";
      if (!d) throw std::runtime_error("cannot write " + depfile);
    }
    std::fprintf(stderr, "embed_assets: %zu files, %zu script hashes, %zu pages\n", files.size(),
                 script_hashes.size(), pages.size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embed_assets: %s\n", e.what());
    return 1;
  }
}
