#include "relay/static_files.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "model/text.hpp"
#include "platform/self_executable.hpp"
#include "security/codec.hpp"

namespace vigilorb::relay {

namespace {

namespace fs = std::filesystem;
using security::codec::asciiLowercase;

// Script only from this origin, nothing inline or evaluated, no framing, and connections only
// to the relay itself (the page talks to no other host).
constexpr const char* contentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "worker-src 'self'; manifest-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::string contentTypeOf(std::string_view name) {
    auto ends = [&](std::string_view suffix) { return name.ends_with(suffix); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".webmanifest")) return "application/manifest+json";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

bool plainName(std::string_view name) {
    return !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

}  // namespace

bool acceptsGzip(std::optional<std::string_view> header) {
    if (!header) return false;
    std::string_view rest = *header;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        auto semicolon = item.find(';');
        std::string coding = asciiLowercase(text::trimmedBlanks(item.substr(0, semicolon)));
        if (coding != "gzip" && coding != "*") continue;
        if (semicolon == std::string_view::npos) return true;
        std::string parameter = asciiLowercase(text::trimmedBlanks(item.substr(semicolon + 1)));
        if (!parameter.starts_with("q=")) return true;
        std::string q = parameter.substr(2);
        bool zero = !q.empty() && std::all_of(q.begin(), q.end(), [](char c) { return c == '0' || c == '.'; });
        if (!zero) return true;
    }
    return false;
}

std::expected<StaticFiles, std::string> StaticFiles::load(const fs::path& folder) {
    StaticFiles page;
    std::size_t total = 0;
    std::map<std::string, std::string> compressed;  // request path -> gzip bytes
    auto readFolder = [&](const fs::path& dir, const std::string& prefix, bool immutable) -> std::expected<void, std::string> {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected("cannot read the page folder " + dir.string() + ": " + ec.message());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected("cannot read the page folder " + dir.string() + ": " + ec.message());
            std::string name = it->path().filename().string();
            if (!plainName(name) || !it->is_regular_file(ec)) continue;
            auto size = it->file_size(ec);
            if (ec || size > fileLimit) return std::unexpected("page file too large or unreadable: " + it->path().string());
            total += size;
            if (total > totalLimit || page.files_.size() + compressed.size() >= countLimit)
                return std::unexpected("the page folder " + folder.string() + " holds more than a page");
            std::ifstream in(it->path(), std::ios::binary);
            std::string bytes(std::istreambuf_iterator<char>(in), {});
            if (!in && !in.eof()) return std::unexpected("cannot read " + it->path().string());
            if (name.ends_with(".gz")) {
                compressed[prefix + name.substr(0, name.size() - 3)] = std::move(bytes);
            } else {
                page.files_[prefix + name] = File{std::move(bytes), {}, contentTypeOf(name), immutable};
            }
        }
        return {};
    };
    if (auto read = readFolder(folder, "/", false); !read) return std::unexpected(read.error());
    if (fs::is_directory(folder / "assets"))
        if (auto read = readFolder(folder / "assets", "/assets/", true); !read) return std::unexpected(read.error());
    auto index = page.files_.find("/index.html");
    if (index == page.files_.end()) return std::unexpected("no index.html in the page folder " + folder.string());
    for (auto& [path, gzip] : compressed) {
        auto file = page.files_.find(path);
        if (file != page.files_.end() && gzip.size() < file->second.body.size()) file->second.gzip = std::move(gzip);
    }
    // The HTML is served at the root only; the other top-level files under their own names.
    auto node = page.files_.extract("/index.html");
    node.key() = "/";
    page.files_.insert(std::move(node));
    return page;
}

std::optional<fs::path> StaticFiles::besideExecutable() {
    auto executable = platform::currentExecutable();
    if (!executable) return std::nullopt;
    auto folder = executable->parent_path().parent_path() / "share" / "vigilorb-relay" / "page";
    std::error_code ec;
    if (!fs::is_regular_file(folder / "index.html", ec)) return std::nullopt;
    return folder;
}

std::optional<Response> StaticFiles::answer(std::string_view method, std::string_view path,
                                            std::optional<std::string_view> acceptEncoding) const {
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    Response r;
    r.headers = {
        {"Content-Security-Policy", contentSecurityPolicy},
        {"Referrer-Policy", "no-referrer"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Permissions-Policy", "camera=(self), microphone=(), geolocation=()"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
    };
    if (method != "GET" && method != "HEAD") {
        r.status = 405;
        r.body = "method not allowed\n";
        r.contentType = "text/plain; charset=utf-8";
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    const File& file = it->second;
    r.status = 200;
    r.contentType = file.contentType;
    r.headers.emplace_back("Cache-Control", file.immutable ? "public, max-age=31536000, immutable" : "no-cache");
    if (!file.gzip.empty()) {
        r.headers.emplace_back("Vary", "Accept-Encoding");
        if (acceptsGzip(acceptEncoding)) {
            r.headers.emplace_back("Content-Encoding", "gzip");
            r.body = file.gzip;
            return r;
        }
    }
    r.body = file.body;
    return r;
}

}  // namespace vigilorb::relay
