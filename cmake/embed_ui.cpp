// embed_ui: writes the C++ source that carries the dashboard's files inside the executable.
//
//   embed_ui <folder> <output.cpp>
//
// Every regular file under the folder (names starting with "." are left out) becomes an entry
// of DashboardFiles() with its bytes, its gzip form and a strong ETag for each. The build id, a
// digest of all names and contents, replaces "__KD_BUILD__" in index.html, so the page loads
// its assets from URLs that change with every change of the files. The page must hold exactly
// one inline script; its CSP hash source is written too.
//
// The output depends on nothing but the files (no times, no paths of this machine, level-9
// gzip with a zero header time), and is rewritten only when it changes, so an unchanged folder
// rebuilds nothing. Exit status 1 with a message on stderr on any failure.
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlaceholder = "__KD_BUILD__";
constexpr std::string_view kIndex = "index.html";
constexpr size_t kBuildIdLength = 12;
constexpr size_t kETagLength = 16;
// Bytes of a file per line of the generated source.
constexpr size_t kBytesPerLine = 96;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct File {
  std::string name;  // slash-separated, relative to the folder
  std::string bytes;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      throw Failure("SHA-256: cannot start");
    }
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& Update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) throw Failure("SHA-256: update");
    return *this;
  }
  std::string Digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_, out, &size) != 1) throw Failure("SHA-256: final");
    return std::string(reinterpret_cast<const char*>(out), size);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Level 9, and a header without time or name: the same input always gives the same bytes.
std::string Gzip(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw Failure("gzip: cannot start");
  }
  gz_header header{};
  header.os = 255;  // unknown: the same bytes whichever system builds
  deflateSetHeader(&stream, &header);
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw Failure("gzip: compression failed");
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files in byte order of their names, so the output does not depend on the order in which
// the file system lists them.
std::vector<File> ReadFolder(const fs::path& root) {
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename().string().starts_with('.')) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files.push_back({it->path().lexically_relative(root).generic_string(), ReadFile(it->path())});
  }
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.name < b.name; });
  return files;
}

std::string BuildId(const std::vector<File>& files) {
  Sha256 sha;
  for (const File& f : files) {
    // Lengths keep the boundaries between names and contents unambiguous.
    sha.Update(f.name).Update(std::string_view("\0", 1));
    sha.Update(std::to_string(f.bytes.size())).Update(std::string_view("\0", 1));
    sha.Update(f.bytes);
  }
  return Hex(sha.Digest()).substr(0, kBuildIdLength);
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - std::min(at, text.size()) < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

size_t FindNoCase(std::string_view text, std::string_view needle, size_t from) {
  for (size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (StartsWithNoCase(text, at, needle)) return at;
  }
  return std::string_view::npos;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

struct Attribute {
  std::string name;  // lower case
  std::string value;
};

// The attributes of a start tag, as the text between the tag name and its ">".
std::vector<Attribute> ParseAttributes(std::string_view text) {
  std::vector<Attribute> attributes;
  size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && (IsSpace(text[i]) || text[i] == '/')) ++i;
  };
  while (skip_space(), i < text.size()) {
    Attribute a;
    while (i < text.size() && !IsSpace(text[i]) && text[i] != '=' && text[i] != '/') {
      a.name += Lower(text[i++]);
    }
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && IsSpace(text[i])) ++i;
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        const char quote = text[i++];
        const size_t end = std::min(text.find(quote, i), text.size());
        a.value = text.substr(i, end - i);
        i = end + 1;
      } else {
        while (i < text.size() && !IsSpace(text[i])) a.value += text[i++];
      }
    }
    attributes.push_back(std::move(a));
  }
  return attributes;
}

// The text of every inline script of the page (comments skipped). A script with a "src" is not
// inline; an inline one may carry no attribute but type="module".
std::vector<std::string> InlineScripts(std::string_view html) {
  std::vector<std::string> scripts;
  size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    if (html.substr(at).starts_with("<!--")) {
      const size_t end = html.find("-->", at + 4);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    if (!StartsWithNoCase(html, at, "<script") || at + 7 >= html.size() ||
        !(IsSpace(html[at + 7]) || html[at + 7] == '>' || html[at + 7] == '/')) {
      ++at;
      continue;
    }
    // The end of the start tag: the first ">" outside a quoted value.
    size_t end = at + 7;
    for (char quote = 0; end < html.size(); ++end) {
      if (quote) {
        if (html[end] == quote) quote = 0;
      } else if (html[end] == '"' || html[end] == '\'') {
        quote = html[end];
      } else if (html[end] == '>') {
        break;
      }
    }
    if (end >= html.size()) throw Failure("index.html: a <script> tag is not closed");
    const std::vector<Attribute> attributes = ParseAttributes(html.substr(at + 7, end - at - 7));
    const size_t close = FindNoCase(html, "</script", end + 1);
    if (close == std::string_view::npos) throw Failure("index.html: a <script> has no </script>");
    at = close + 8;
    const bool external = std::any_of(attributes.begin(), attributes.end(),
                                      [](const Attribute& a) { return a.name == "src"; });
    if (external) continue;
    std::string type;
    for (char c : attributes.empty() ? std::string() : attributes[0].value) type += Lower(c);
    if (!attributes.empty() &&
        (attributes.size() > 1 || attributes[0].name != "type" || type != "module")) {
      throw Failure("index.html: an inline script may have no attribute but type=\"module\"");
    }
    scripts.emplace_back(html.substr(end + 1, close - end - 1));
  }
  return scripts;
}

// What a browser hashes: the script's text after the parser turned CR LF and CR into LF.
std::string ScriptSource(std::string_view script) {
  std::string text;
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r') {
      text += '\n';
      if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
    } else {
      text += script[i];
    }
  }
  return "'sha256-" + Base64(Sha256().Update(text).Digest()) + "'";
}

// A C++ string literal of the bytes, split into lines. Octal escapes always have three digits,
// so a following digit never joins them.
void AppendLiteral(std::string& out, std::string_view bytes, std::string_view indent) {
  if (bytes.empty()) {
    out += indent;
    out += "\"\"";
    return;
  }
  for (size_t start = 0; start < bytes.size(); start += kBytesPerLine) {
    if (start > 0) out += '\n';
    out += indent;
    out += '"';
    for (unsigned char c : bytes.substr(start, kBytesPerLine)) {
      if (c == '"' || c == '\\' || c == '?') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
      } else {
        out += '\\';
        out += static_cast<char>('0' + (c >> 6));
        out += static_cast<char>('0' + ((c >> 3) & 7));
        out += static_cast<char>('0' + (c & 7));
      }
    }
    out += '"';
  }
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendLiteral(out, text, "");
  return out;
}

std::string Generate(std::vector<File> files) {
  const std::string build_id = BuildId(files);
  auto index =
      std::find_if(files.begin(), files.end(), [](const File& f) { return f.name == kIndex; });
  if (index == files.end()) throw Failure("no index.html in the folder");
  ReplaceAll(index->bytes, kPlaceholder, build_id);
  const std::vector<std::string> scripts = InlineScripts(index->bytes);
  if (scripts.size() != 1) {
    throw Failure("index.html: " + std::to_string(scripts.size()) +
                  " inline scripts, but the page must have exactly one");
  }
  if (scripts[0].find(kPlaceholder) != std::string::npos) {
    throw Failure("index.html: the inline script still holds " + std::string(kPlaceholder));
  }

  std::string data;
  std::string entries;
  for (size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    const std::string gzip = Gzip(f.bytes);
    const std::string tag = Hex(Sha256().Update(f.bytes).Digest()).substr(0, kETagLength);
    const std::string n = std::to_string(i);
    data += "// " + Quoted(f.name) + "\nconstexpr char kRaw" + n + "[] =\n";
    AppendLiteral(data, f.bytes, "    ");
    data += ";\nconstexpr char kGzip" + n + "[] =\n";
    AppendLiteral(data, gzip, "    ");
    data += ";\n\n";
    entries += "      {" + Quoted(f.name) + ", {kRaw" + n + ", " + std::to_string(f.bytes.size()) +
               "}, {kGzip" + n + ", " + std::to_string(gzip.size()) + "}, " +
               Quoted("\"" + tag + "\"") + ", " + Quoted("\"" + tag + "-gzip\"") + "},\n";
  }

  return "// Generated by cmake/embed_ui.cpp from the dashboard's files; do not edit.\n"
         "#include <string_view>\n"
         "#include <vector>\n"
         "\n"
         "#include \"apis/embedded_files.h\"\n"
         "\n"
         "// Files of more than 64 KiB make literals longer than the least a compiler must take.\n"
         "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n"
         "\n"
         "namespace kd::apis {\n"
         "namespace {\n"
         "\n" +
         data +
         "}  // namespace\n"
         "\n"
         "const std::vector<EmbeddedFile>& DashboardFiles() {\n"
         "  static const std::vector<EmbeddedFile> files = {\n" +
         entries +
         "  };\n"
         "  return files;\n"
         "}\n"
         "\n"
         "std::string_view DashboardBuildId() { return " +
         Quoted(build_id) +
         "; }\n"
         "\n"
         "std::string_view DashboardScriptSource() { return " +
         Quoted(ScriptSource(scripts[0])) +
         "; }\n"
         "\n"
         "}  // namespace kd::apis\n";
}

// Through a temporary file and a rename, so a build stopped half-way never leaves half a file.
void WriteIfChanged(const fs::path& path, const std::string& content) {
  std::error_code error;
  if (fs::exists(path, error) && ReadFile(path) == content) return;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) throw Failure("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_ui <folder> <output.cpp>\n");
    return 2;
  }
  try {
    const fs::path folder = argv[1];
    if (!fs::is_directory(folder)) throw Failure(folder.string() + " is not a folder");
    WriteIfChanged(argv[2], Generate(ReadFolder(folder)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embed_ui: %s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
