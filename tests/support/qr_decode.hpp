#pragma once
// What a real decoder reads from a picture of a QR code: zbarimg, the QR symbology only.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

namespace vigilorb::test {

// The decoded text without zbarimg's final line feed; empty when nothing was found.
inline std::string zbarDecode(const std::filesystem::path& image) {
    std::string command = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + image.string() + "' 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// A plain PBM picture of `width` × `height` modules, `scale` pixels each.
inline void writePbm(const std::filesystem::path& file, int width, int height, int scale,
                     const std::function<bool(int x, int y)>& isDark) {
    std::ofstream out(file);
    out << "P1\n" << width * scale << " " << height * scale << "\n";
    for (int y = 0; y < height * scale; ++y) {
        for (int x = 0; x < width * scale; ++x) out << (isDark(x / scale, y / scale) ? "1 " : "0 ");
        out << "\n";
    }
}

// What a terminal shows of a QR code drawn in half blocks, as a decoder reads it off the screen.
// Every line's cells between `colours` (dark text on a light background) and `reset` are
// painted: each cell is a module wide and two tall, "\u2588" both dark, "\u2580" top dark,
// "\u2584" bottom dark, anything else light. Text outside that run (notes beside the code,
// carriage returns of a pseudo-terminal) is not part of the picture.
inline std::string decodeTerminalQr(std::string_view screen, std::string_view colours, std::string_view reset) {
    std::vector<std::vector<bool>> modules;  // rows of modules
    for (std::size_t start = 0; start < screen.size();) {
        auto end = screen.find('\n', start);
        auto line = screen.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? screen.size() : end + 1;
        auto from = line.find(colours);
        if (from == std::string_view::npos) continue;
        auto cells = line.substr(from + colours.size());
        cells = cells.substr(0, cells.find(reset));
        std::vector<bool> top, bottom;
        for (std::size_t i = 0; i < cells.size();) {
            bool t = false, b = false;
            if (cells.substr(i, 3) == "\u2588") t = b = true;
            else if (cells.substr(i, 3) == "\u2580") t = true;
            else if (cells.substr(i, 3) == "\u2584") b = true;
            i += (t || b) ? 3 : 1;
            top.push_back(t);
            bottom.push_back(b);
        }
        modules.push_back(std::move(top));
        modules.push_back(std::move(bottom));
    }
    if (modules.empty()) return {};
    int width = 0;
    for (const auto& row : modules) width = std::max(width, static_cast<int>(row.size()));
    TempDir scratch;
    auto file = scratch / "screen.pbm";
    writePbm(file, width, static_cast<int>(modules.size()), 4, [&](int x, int y) {
        const auto& row = modules[static_cast<std::size_t>(y)];
        return x < static_cast<int>(row.size()) && row[static_cast<std::size_t>(x)];
    });
    return zbarDecode(file);
}

}  // namespace vigilorb::test
