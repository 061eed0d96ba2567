// The asset resolver over an asset set made here, and the building blocks of the page routes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/context.h"
#include "net/text.h"
#include "server/page_routes.h"
#include "shell/shell.h"

namespace {

// Packs small files made here into asset sets and asks the resolver for paths, comparing the bytes
// and MIME type that come back; the remaining tests call the text, page script, device id and
// context functions directly. Packing here is the inverse of what the resolver does, so a body
// that matches has been through both. For the encoder, size goes in as the room available and
// comes back as the length written, and the buffer is cut to it.
std::string compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// An asset set over files given as key -> bytes (kept alive by the object).
struct TestSet {
  explicit TestSet(std::map<std::string, std::string> files) {
    // The map gives its keys in byte order, the order an asset set's entries must have.
    for (auto& [k, v] : files) {
      keys.push_back(k);
      packed.push_back(compress(v));
    }
    // Entries are made only once both vectors are full: a growing vector moves its strings, which
    // would leave earlier views pointing at old storage.
    for (size_t i = 0; i < keys.size(); ++i)
      entries.push_back({keys[i], reinterpret_cast<const unsigned char*>(packed[i].data()), packed[i].size()});
    // The set only views the entries, so they must not change from here on, and a copy of this
    // object would still view the original's.
    set.entries = entries;
  }
  std::vector<std::string> keys, packed;
  std::vector<shell::EmbeddedAsset> entries;
  shell::AssetSet set;
};

// Both signatures are built with an explicit length because they hold zero bytes; without it the
// font's text would end before its first byte.
const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string ttf = std::string("\0\1\0\0\0\x0b\0\x80", 8) + "glyphs";

TEST(AssetResolver, ResolvesPathsAndTypes) {
  TestSet t({{"/index.html", "<html>page</html>"},
             {"/about.html", "<html>about</html>"},
             {"/docs/index.html", "<html>docs</html>"},
             {"/assets/index-CfLmOD74.js", "console.log(1)"},
             {"/assets/index-QqLrmzqu.css", "body{}"},
             {"/assets/Outfit_400Regular-CZeFCLjM.ttf", ttf},
             {"/apple-touch-icon.png", png},
             {"/favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
             {"/a b.txt", "plain"},
             {"/data.json", "{}"},
             {"/noext", "x"}});
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  };
  // A null body means that only the type is compared: these files hold zero bytes, which a C
  // string cannot carry.
  const Case cases[] = {
      {"/", "<html>page</html>", "text/html"},
      {"", "<html>page</html>", "text/html"},
      {"/index.html", "<html>page</html>", "text/html"},
      {"/about", "<html>about</html>", "text/html"},
      {"/docs", "<html>docs</html>", "text/html"},
      {"/docs/", "<html>docs</html>", "text/html"},
      {"/settings/profile", "<html>page</html>", "text/html"},  // a deep link falls back to the page
      {"/INDEX.HTML", "<html>page</html>", "text/html"},        // keys are case-sensitive
      {"/missing.js", "<html>page</html>", "text/html"},        // the type follows the file found
      {"/assets/index-CfLmOD74.js", "console.log(1)", "text/javascript"},
      {"/assets/index-QqLrmzqu.css", "body{}", "text/css"},
      {"/assets/Outfit_400Regular-CZeFCLjM.ttf", nullptr, "application/font-sfnt"},
      {"/apple-touch-icon.png", nullptr, "image/png"},
      {"/favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
      {"/a%20b.txt", "plain", "text/plain"},
      {"/data.json", "{}", "application/json"},
      {"/noext", "x", "text/html"},
  };
  shell::AssetResolver resolver(&t.set);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // For example, "/docs/" loses both slashes, then "/docs" and "/docs.html" are tried without
    // luck before "/docs/index.html" is found.
    auto a = resolver.get(c.path);
    ASSERT_TRUE(a);
    if (c.body) {
      EXPECT_EQ(a->bytes, c.body);
    }
    EXPECT_EQ(a->mime_type, c.type);
  }
  // Compared as a std::string, so the zero bytes count too.
  EXPECT_EQ(resolver.get("/assets/Outfit_400Regular-CZeFCLjM.ttf")->bytes, ttf);
}

TEST(AssetResolver, NothingWithoutThePage) {
  TestSet t(std::map<std::string, std::string>{{"/app.js", "x"}});
  shell::AssetResolver resolver(&t.set);
  EXPECT_TRUE(resolver.get("/app.js"));
  // The page is the last key tried for a path, so without it a path that matches no file gives
  // nothing.
  EXPECT_FALSE(resolver.get("/"));
  EXPECT_FALSE(resolver.get("/other"));
  EXPECT_FALSE(t.set.find("/App.js"));
}

TEST(MimeType, SignatureBeforeExtension) {
  // The content wins over the name: PNG bytes under a ".js" path are still a PNG.
  EXPECT_EQ(shell::mime_type_for("/x.js", png), "image/png");
  EXPECT_EQ(shell::mime_type_for("/x.svg", png), "image/svg+xml");  // no signature test for .svg
  EXPECT_EQ(shell::mime_type_for("/x.mjs", "export{}"), "text/javascript");
  EXPECT_EQ(shell::mime_type_for("/x.ico", "x"), "image/vnd.microsoft.icon");
  EXPECT_EQ(shell::mime_type_for("/x.jsonld", "{}"), "application/ld+json");
  EXPECT_EQ(shell::mime_type_for("/x.bin", "\x01\x02"), "application/octet-stream");
  EXPECT_EQ(shell::mime_type_for("/x.weird", "x"), "text/html");
}

TEST(Utf8, LossyDecoding) {
  EXPECT_EQ(net::utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(net::utf8_lossy("a\xff"
                            "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(net::utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");  // a cut sequence is one replacement
  // After 0xed only 0x80 to 0x9f may follow, so no two of these bytes belong together and each
  // gets its own replacement.
  EXPECT_EQ(net::utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  // An overlong form of "/", which must not pass as valid.
  EXPECT_FALSE(net::valid_utf8("\xc0\xaf"));
  EXPECT_TRUE(net::valid_utf8("\xf0\x9f\x8e\xac"));
}

TEST(PageScript, QuotedForm) {
  EXPECT_EQ(server::quoted("/proxy/0a1b"), "\"/proxy/0a1b\"");
  EXPECT_EQ(server::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length of 4 keeps the final zero byte in the input.
  EXPECT_EQ(server::quoted(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(server::quoted("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(server::quoted("\xe2\x80\xa8"), "\"\\u{2028}\"");  // would end a script line
  // Printable characters beyond ASCII stay as they are; only quotes, backslashes, controls and the
  // like are escaped.
  EXPECT_EQ(server::quoted("caf\xc3\xa9 \xe6\x97\xa5"), "\"caf\xc3\xa9 \xe6\x97\xa5\"");
}

TEST(PageScript, Injection) {
  base::HelperContext context;
  context.route_token = "00112233445566778899aabbccddeeff";
  const std::string proxy = "/proxy/00112233445566778899aabbccddeeff";
  const std::string log = "\"/__log/00112233445566778899aabbccddeeff\"";
  const std::string page = "<html><head><title>t</title></head><body></head></body></html>";

  std::string with_id = server::inject_page_script(page, context, std::string("3d1219c7"));
  std::string head = "<html><head><title>t</title><script>window.__VELVETCAST_HELPER__=\"" + proxy +
                     "\";window.__ZELK_DEVICE_ID__=\"3d1219c7\";";
  // Comparing the whole beginning fixes the place of the script, right before the first "</head>",
  // and the order of its assignments.
  EXPECT_EQ(with_id.substr(0, head.size()), head);
  EXPECT_EQ(with_id.find("LOG_URL"), std::string::npos);
  EXPECT_NE(with_id.find("var u=" + log + ";"), std::string::npos);
  // Only the first "</head>" gets the script; the page's own "</head>" ends it.
  EXPECT_NE(with_id.find("</script></head><body></head></body></html>"), std::string::npos);
  EXPECT_EQ(with_id.find("<script>"), with_id.rfind("<script>"));

  std::string without = server::inject_page_script(page, context, std::nullopt);
  EXPECT_EQ(without.find("__ZELK_DEVICE_ID__"), std::string::npos);
  // Without an id the function follows the helper's address directly, with no empty assignment
  // between them.
  EXPECT_NE(without.find("window.__VELVETCAST_HELPER__=\"" + proxy + "\";(function(){"), std::string::npos);

  // With no "</head>" to put the script before, the page comes back unchanged.
  EXPECT_EQ(server::inject_page_script("<html>no head</html>", context, std::nullopt), "<html>no head</html>");
  // The invalid byte is replaced even in a page that gets the script; 10 bytes are "<p>" (3),
  // U+FFFD (3) and "</p>" (4).
  EXPECT_EQ(server::inject_page_script("<p>\xff</p></head>", context, std::nullopt).substr(0, 10),
            "<p>\xef\xbf\xbd</p>");
}

TEST(PageScript, DeviceIdFile) {
  auto path = std::filesystem::temp_directory_path() / ("hv-machine-id-" + std::to_string(::getpid()));
  auto with = [&](const std::string& content) {
    // The stream is a temporary that closes at the end of this statement, so the content is in the
    // file before it is read.
    std::ofstream(path, std::ios::binary) << content;
    return server::read_device_id(path.string());
  };
  EXPECT_EQ(with("3d1219c7c4c5404aaa1f6d2a48adfda4\n"), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_EQ(with("\xc2\xa0 id \t\r\n\xe3\x80\x80"), "id");  // Unicode white space trimmed at both ends
  // A file of nothing but white space counts as no id, the same as an empty or a missing file.
  EXPECT_EQ(with(" \n\t"), std::nullopt);
  EXPECT_EQ(with(""), std::nullopt);
  std::filesystem::remove(path);
  EXPECT_EQ(server::read_device_id(path.string()), std::nullopt);
}

TEST(PageScript, LogText) {
  EXPECT_EQ(server::log_text("start: Mozilla"), "start: Mozilla");
  // Text with a cut sequence gives an empty result as a whole, unlike utf8_lossy, which would keep
  // "cut ".
  EXPECT_EQ(server::log_text("cut \xe2\x82"), "");
  EXPECT_EQ(server::log_text(""), "");
}

TEST(Context, Settings) {
  shell::AssetSet empty;
  shell::Context c = app::build_context(empty);
  EXPECT_EQ(c.product_name, "Harborview");
  // The version is held both as text and as numbers; this catches one being changed without the
  // other.
  EXPECT_EQ(c.version, std::to_string(c.package_version.major) + "." + std::to_string(c.package_version.minor) + "." +
                           std::to_string(c.package_version.patch));
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier.size(), 18u);
  EXPECT_EQ(std::count(c.identifier.begin(), c.identifier.end(), '.'), 2);
  EXPECT_EQ(c.default_window_icon.width, 32u);
  // 32 x 32 pixels of 4 bytes each.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.external_binaries, std::vector<std::string>{"binaries/ffmpeg"});
  EXPECT_FALSE(c.dev_url);
  EXPECT_FALSE(c.security_csp);
  for (const char* command : {"core:window|close", "plugin:opener|open_url", "plugin:opener|open_path"})
    EXPECT_FALSE(c.permits(command)) << command;
}

}  // namespace
