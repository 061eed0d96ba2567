// Build tool: turns the web interface's build output (glade-player/dist) into a C++ source holding the embedded
// asset set, and checks the set against the roles the program expects.
//
//   hv_embed_assets <dist folder> <output .cpp>      check, then write the table
//   hv_embed_assets --check <dist folder>            check only
//   hv_embed_assets --empty <output .cpp>            an empty table (builds without the web interface)
//
// Every file under the folder becomes an entry keyed "/" + its path, its bytes brotli-compressed. The check
// prints one line per role; a missing role is reported (the build goes on), while a file that fills no role, a
// role filled twice or a page that does not load its script and style sheet stops the build.
#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <openssl/evp.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(n);
  return "'sha256-" + b64 + "'";
}

struct Role {
  const char* name;
  std::regex key;
};

// The roles of the asset set, in the order they are listed. Hashes are the build tool's 8-character content hashes.
const std::vector<Role>& roles() {
  static const std::string h = "-[A-Za-z0-9_-]{8}";
  static const std::vector<Role> r = {
      {"page", std::regex("/index\\.html")},
      {"main script", std::regex("/assets/index" + h + "\\.js")},
      {"style sheet", std::regex("/assets/index" + h + "\\.css")},
      {"playlist worker", std::regex("/assets/libraryWorker" + h + "\\.js")},
      {"guide worker", std::regex("/assets/epgWorker" + h + "\\.js")},
      {"font 300", std::regex("/assets/Outfit_300Light" + h + "\\.ttf")},
      {"font 400", std::regex("/assets/Outfit_400Regular" + h + "\\.ttf")},
      {"font 500", std::regex("/assets/Outfit_500Medium" + h + "\\.ttf")},
      {"font 600", std::regex("/assets/Outfit_600SemiBold" + h + "\\.ttf")},
      {"logo", std::regex("/favicon\\.svg")},
      {"touch icon", std::regex("/apple-touch-icon\\.png")},
      {"flag IO", std::regex("/assets/IO" + h + "\\.svg")},
  };
  return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Checks the set; prints the report to `out`. Returns false when the build must stop.
bool check(const std::map<std::string, std::string>& files, std::ostream& out) {
  bool ok = true;
  std::map<std::string, std::string> by_role;  // role -> key
  for (const auto& [key, bytes] : files) {
    std::vector<const Role*> hits;
    for (const auto& role : roles())
      if (std::regex_match(key, role.key)) hits.push_back(&role);
    if (hits.empty()) {
      out << "asset check: error: " << key << " fills no role of the asset set\n";
      ok = false;
      continue;
    }
    for (const Role* role : hits) {
      if (by_role.count(role->name)) {
        out << "asset check: error: " << role->name << " twice: " << by_role[role->name] << " and " << key << "\n";
        ok = false;
      }
      by_role[role->name] = key;
    }
  }
  std::vector<std::string> missing;
  for (const auto& role : roles()) {
    auto it = by_role.find(role.name);
    if (it == by_role.end()) {
      missing.push_back(role.name);
      out << "asset check: " << role.name << ": missing\n";
    } else {
      out << "asset check: " << role.name << ": " << it->second << " (" << files.at(it->second).size() << " bytes)\n";
    }
  }
  auto page = files.find("/index.html");
  if (page != files.end()) {
    const std::string& html = page->second;
    const char* needs[] = {"<html lang=\"en\">",
                           "<meta charset=\"UTF-8\"",
                           "</head>",
                           "<title>Harborview</title>",
                           "<div id=\"root\"></div>",
                           "content=\"width=device-width, initial-scale=1.0, viewport-fit=cover\"",
                           "<meta name=\"theme-color\" content=\"#0B1620\"",
                           "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/favicon.svg\""};
    for (const char* n : needs) {
      if (!contains(html, n)) {
        out << "asset check: error: the page lacks " << n << "\n";
        ok = false;
      }
    }
    for (const char* role : {"main script", "style sheet"}) {
      auto it = by_role.find(role);
      if (it == by_role.end()) continue;
      std::string ref =
          std::string(role == std::string("main script") ? "<script type=\"module\" crossorigin src=\""
                                                         : "<link rel=\"stylesheet\" crossorigin href=\"") +
          it->second + "\"";
      if (!contains(html, ref)) {
        out << "asset check: error: the page does not load its " << role << " " << it->second
            << " with the crossorigin attribute\n";
        ok = false;
      }
    }
  }
  auto css = by_role.find("style sheet");
  if (css != by_role.end()) {
    const std::string& sheet = files.at(css->second);
    for (const char* font : {"font 300", "font 400", "font 500", "font 600"}) {
      auto it = by_role.find(font);
      if (it != by_role.end() && !contains(sheet, it->second)) {
        out << "asset check: error: the style sheet does not name " << it->second << "\n";
        ok = false;
      }
    }
  }
  auto png = files.find("/apple-touch-icon.png");
  if (png != files.end()) {
    const std::string& b = png->second;
    auto be32 = [&](size_t at) {
      return (unsigned(uint8_t(b[at])) << 24) | (unsigned(uint8_t(b[at + 1])) << 16) |
             (unsigned(uint8_t(b[at + 2])) << 8) | unsigned(uint8_t(b[at + 3]));
    };
    if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || be32(16) != 180 || be32(20) != 180) {
      out << "asset check: error: /apple-touch-icon.png is not a 180 x 180 PNG\n";
      ok = false;
    }
  }
  if (!missing.empty()) {
    out << "asset check: " << by_role.size() << " of " << roles().size() << " roles filled; not built yet:";
    for (const auto& m : missing) out << " " << m << ";";
    out << "\n";
  }
  return ok;
}

std::map<std::string, std::string> read_dist(const fs::path& dist) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    std::string key = "/" + fs::relative(e.path(), dist).generic_string();
    files[key] = read_file(e.path());
  }
  return files;
}

std::string script_of(const std::map<std::string, std::string>& files, const char* role_name) {
  for (const auto& role : roles()) {
    if (role.name != std::string(role_name)) continue;
    for (const auto& [key, bytes] : files)
      if (std::regex_match(key, role.key)) return key;
  }
  return {};
}

std::string table_source(const std::map<std::string, std::string>& files) {
  std::ostringstream s;
  s << "// Generated by hv_embed_assets from glade-player/dist. Do not edit.\n"
       "#include \"app/embedded_assets.h\"\n\nnamespace app {\nnamespace {\n";
  size_t i = 0;
  for (const auto& [key, bytes] : files) {
    std::string packed = compress(bytes);
    s << "// " << key << ": " << bytes.size() << " bytes, " << packed.size() << " stored\n";
    s << "const unsigned char asset_" << i << "[] = {";
    for (size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) s << "\n";
      s << unsigned(uint8_t(packed[j])) << ",";
    }
    s << "\n};\n";
    ++i;
  }
  s << "const shell::EmbeddedAsset entries[] = {\n";
  i = 0;
  for (const auto& [key, bytes] : files) {
    s << "    {\"" << key << "\", asset_" << i << ", sizeof asset_" << i << "},\n";
    ++i;
  }
  if (files.empty()) s << "    {\"\", nullptr, 0},\n";
  s << "};\nconst std::string_view script_hashes[] = {\n";
  size_t hashes = 0;
  for (const char* role : {"main script", "guide worker", "playlist worker"}) {
    std::string key = script_of(files, role);
    if (key.empty()) continue;
    s << "    \"" << script_hash(files.at(key)) << "\",  // " << key << "\n";
    ++hashes;
  }
  if (hashes == 0) s << "    \"\",\n";
  s << "};\n}  // namespace\n\n"
    << "const shell::AssetSet EMBEDDED_ASSETS{std::span<const shell::EmbeddedAsset>(entries, " << files.size()
    << "), std::span<const std::string_view>(script_hashes, " << hashes << ")};\n"
    << "}  // namespace app\n";
  return s.str();
}

void write_file(const fs::path& out, const std::string& text) {
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  fs::path tmp = out;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, out);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--empty") {
      write_file(args[1], table_source({}));
      return 0;
    }
    if (args.size() == 2 && args[0] == "--check") {
      return check(read_dist(args[1]), std::cout) ? 0 : 1;
    }
    if (args.size() != 2) {
      std::cerr << "usage: hv_embed_assets <dist folder> <output.cpp> | --check <dist> | --empty <output.cpp>\n";
      return 2;
    }
    if (!fs::is_directory(args[0])) {
      std::cerr << "hv_embed_assets: " << args[0] << " is not a folder (did the web build run?)\n";
      return 1;
    }
    auto files = read_dist(args[0]);
    if (!check(files, std::cout)) return 1;
    write_file(args[1], table_source(files));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "hv_embed_assets: " << e.what() << "\n";
    return 1;
  }
}
