// The relay's page files: what a request can reach, which answer carries which headers, and
// what the loader refuses. The real relay serving a built page is web_page_e2e.
#include <gtest/gtest.h>

#include <filesystem>

#include "relay/static_files.hpp"
#include "temp_dir.hpp"

using namespace vigilorb;
using namespace vigilorb::relay;
using namespace vigilorb::test;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> headerOf(const Response& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return std::nullopt;
}

StaticFiles pageIn(const TempDir& dir) {
    fs::create_directories(dir / "page" / "assets");
    writeText(dir / "page" / "index.html", "<!doctype html><title>page</title>" + std::string(200, ' '));
    writeText(dir / "page" / "index.html.gz", "gzipped html");
    writeText(dir / "page" / "sw.js", "self.addEventListener('fetch', () => {});");
    writeText(dir / "page" / "assets" / "app-0123abcd.js", "console.log(1)");
    writeText(dir / "page" / "assets" / "app-0123abcd.js.gz", "a compressed copy that is larger than the file");
    writeText(dir / "page" / "assets" / ".hidden", "not served");
    writeText(dir / "secret.txt", "outside the page");
    return StaticFiles::load(dir / "page").value();
}

}  // namespace

TEST(PageFiles, OnlyTheFilesFoundAtStartAreReachable) {
    TempDir dir;
    auto page = pageIn(dir);
    struct Case {
        const char* path;
        int status;  // 0: not a page path (the API answers)
    };
    for (auto [path, status] : std::initializer_list<Case>{
             {"/", 200}, {"/sw.js", 200}, {"/assets/app-0123abcd.js", 200},
             {"/index.html", 0}, {"/index.html.gz", 0}, {"/assets/app-0123abcd.js.gz", 0}, {"/assets/.hidden", 0},
             {"/../secret.txt", 0}, {"/assets/../sw.js", 0}, {"/assets/%2e%2e/sw.js", 0}, {"/assets", 0},
             {"/assets/", 0}, {"//sw.js", 0}, {"/ASSETS/app-0123abcd.js", 0}, {"/sw.js/", 0}, {"", 0},
             {"/v1/channels", 0}}) {
        auto answer = page.answer("GET", path, std::nullopt);
        EXPECT_EQ(answer ? answer->status : 0, status) << path;
    }
    EXPECT_EQ(page.answer("POST", "/", std::nullopt)->status, 405);
    EXPECT_EQ(headerOf(*page.answer("PUT", "/sw.js", std::nullopt), "Allow"), "GET, HEAD");
    EXPECT_EQ(page.answer("HEAD", "/", std::nullopt)->status, 200);
}

TEST(PageFiles, HeadersCachingAndCompression) {
    TempDir dir;
    auto page = pageIn(dir);
    auto html = *page.answer("GET", "/", "gzip, deflate, br");
    EXPECT_EQ(html.body, "gzipped html");
    EXPECT_EQ(headerOf(html, "Content-Encoding"), "gzip");
    EXPECT_EQ(headerOf(html, "Vary"), "Accept-Encoding");
    EXPECT_EQ(headerOf(html, "Cache-Control"), "no-cache");
    EXPECT_EQ(html.contentType, "text/html; charset=utf-8");
    auto csp = headerOf(html, "Content-Security-Policy").value();
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);
    EXPECT_EQ(headerOf(html, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(headerOf(html, "X-Content-Type-Options"), "nosniff");

    auto plain = *page.answer("GET", "/", std::nullopt);
    EXPECT_EQ(plain.body.substr(0, 15), "<!doctype html>");
    EXPECT_EQ(headerOf(plain, "Content-Encoding"), std::nullopt);

    // A compressed copy that is not smaller is not used.
    auto script = *page.answer("GET", "/assets/app-0123abcd.js", "gzip");
    EXPECT_EQ(script.body, "console.log(1)");
    EXPECT_EQ(headerOf(script, "Content-Encoding"), std::nullopt);
    EXPECT_EQ(headerOf(script, "Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(script.contentType, "text/javascript; charset=utf-8");
    EXPECT_EQ(headerOf(*page.answer("GET", "/sw.js", "gzip"), "Cache-Control"), "no-cache");
}

TEST(PageFiles, AcceptEncoding) {
    struct Case {
        std::optional<std::string_view> header;
        bool gzip;
    };
    for (auto [header, gzip] : std::initializer_list<Case>{
             {std::nullopt, false}, {"", false}, {"gzip", true}, {"GZIP", true}, {"br, gzip;q=0.5", true},
             {"gzip;q=0", false}, {"gzip; q=0.000", false}, {"*", true}, {"*;q=0", false}, {"identity", false},
             {"gzipx", false}, {"x-gzip", false}, {" deflate ,  gzip ", true}, {",,,", false},
             {"\tgzip\t;\tq=0", false}, {"gzip\u00a0", false}})
        EXPECT_EQ(acceptsGzip(header), gzip) << header.value_or("(none)");
}

TEST(PageFiles, LoaderRefusesWhatIsNotAPage) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    EXPECT_FALSE(StaticFiles::load(dir / "empty"));
    EXPECT_FALSE(StaticFiles::load(dir / "missing"));
    fs::create_directories(dir / "huge");
    writeText(dir / "huge" / "index.html", "x");
    writeText(dir / "huge" / "big.js", std::string(StaticFiles::fileLimit + 1, 'x'));
    EXPECT_FALSE(StaticFiles::load(dir / "huge"));
    fs::create_directories(dir / "many");
    writeText(dir / "many" / "index.html", "x");
    for (std::size_t i = 0; i < StaticFiles::countLimit; ++i) writeText(dir / "many" / ("f" + std::to_string(i)), "x");
    EXPECT_FALSE(StaticFiles::load(dir / "many"));
}
