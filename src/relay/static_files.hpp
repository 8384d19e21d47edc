#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "relay/service.hpp"

namespace vigilorb::relay {

// The phone page the relay serves at its root: read once at start-up into memory, so a request
// can name nothing but the files found then (no path ever reaches the file system).
//   /            index.html, never cached
//   /sw.js       the service worker, never cached
//   /assets/X    files whose names carry their content hash, cached for a year
// A file's precompressed copy (X.gz beside it) goes to browsers that accept gzip.
class StaticFiles {
public:
    static constexpr std::size_t fileLimit = 4 * 1024 * 1024;
    static constexpr std::size_t totalLimit = 32 * 1024 * 1024;
    static constexpr std::size_t countLimit = 256;

    // Reads the page from `folder` (which must hold index.html); a text for the operator when
    // it cannot.
    [[nodiscard]] static std::expected<StaticFiles, std::string> load(const std::filesystem::path& folder);

    // Where an installed relay (or one in the build folder) finds its page: share/vigilorb-relay/page
    // beside the executable's bin folder, if index.html is there.
    static std::optional<std::filesystem::path> besideExecutable();

    // The answer to a request for one of the page's paths (as sent, without the query); nothing
    // for any other path, which belongs to the API.
    std::optional<Response> answer(std::string_view method, std::string_view path,
                                   std::optional<std::string_view> acceptEncoding) const;

    std::size_t fileCount() const { return files_.size(); }

private:
    struct File {
        std::string body;
        std::string gzip;  // empty when there is no smaller compressed copy
        std::string contentType;
        bool immutable = false;
    };
    std::map<std::string, File, std::less<>> files_;  // by request path
};

// Whether an Accept-Encoding header accepts gzip (a "gzip" or "*" entry whose q is not 0).
bool acceptsGzip(std::optional<std::string_view> acceptEncoding);

}  // namespace vigilorb::relay
