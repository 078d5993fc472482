// Draws the product icon and writes it in the forms the build needs.
//
//   icongen PIXELS.cpp ICON_DIR
//
// PIXELS.cpp: the 32x32 straight-alpha RGBA pixels of the default window icon
// as a constant table. ICON_DIR: the bundle icons 32x32.png, 128x128.png,
// 128x128@2x.png, icon.icns and icon.ico.
//
// The picture: a white square with rounded corners filling the frame, with a
// soft, partly transparent edge and fully transparent corners, holding a blue
// loop (a lemniscate) in its middle. Everything is computed from distances, so
// each size is drawn directly rather than scaled.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "icongen: %s\n", message.c_str());
    std::exit(1);
}

struct Point {
    double x, y;
};

constexpr double kCornerRadius = 0.22;  // of the size
constexpr double kEdgeSoftness = 1.25;  // pixels at 32x32, scaled with the size
constexpr double kLoopHalfWidth = 0.33;
constexpr double kStrokeWidth = 0.105;
constexpr std::uint8_t kBlue[3] = {29, 94, 216};

double clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

// Signed distance to the rounded square covering [0, size]^2.
double rounded_square_distance(Point p, double size) {
    const double half = size / 2, radius = kCornerRadius * size;
    const double qx = std::abs(p.x - half) - (half - radius);
    const double qy = std::abs(p.y - half) - (half - radius);
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

std::vector<Point> loop_path(double size) {
    std::vector<Point> path;
    const int steps = 720;
    const double a = kLoopHalfWidth * size;
    for (int i = 0; i <= steps; ++i) {
        const double t = 2 * std::numbers::pi * i / steps;
        const double s = std::sin(t), c = std::cos(t);
        const double d = 1 + s * s;
        path.push_back({size / 2 + a * c / d, size / 2 + a * s * c / d * 1.25});
    }
    return path;
}

double segment_distance(Point p, Point a, Point b) {
    const double vx = b.x - a.x, vy = b.y - a.y;
    const double len2 = vx * vx + vy * vy;
    const double t = len2 > 0 ? clamp01(((p.x - a.x) * vx + (p.y - a.y) * vy) / len2) : 0;
    return std::hypot(p.x - (a.x + t * vx), p.y - (a.y + t * vy));
}

// RGBA, straight alpha, rows top to bottom.
Bytes draw(int size) {
    Bytes rgba(static_cast<std::size_t>(size) * size * 4);
    const auto path = loop_path(size);
    const double soft = kEdgeSoftness * size / 32.0;
    const double half_stroke = kStrokeWidth * size / 2;
    // Outside the loop's box widened by the stroke there is no ink.
    Point lo{1e9, 1e9}, hi{-1e9, -1e9};
    for (const Point& q : path) {
        lo = {std::min(lo.x, q.x - half_stroke - 1), std::min(lo.y, q.y - half_stroke - 1)};
        hi = {std::max(hi.x, q.x + half_stroke + 1), std::max(hi.y, q.y + half_stroke + 1)};
    }
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const Point p{x + 0.5, y + 0.5};
            // Coverage ramps from 0 at the outline to 1 `soft` pixels inside.
            const double alpha = clamp01(-rounded_square_distance(p, size) / soft);
            double d = 1e9;
            if (p.x > lo.x && p.x < hi.x && p.y > lo.y && p.y < hi.y)
                for (std::size_t i = 1; i < path.size(); ++i)
                    d = std::min(d, segment_distance(p, path[i - 1], path[i]));
            const double ink = clamp01(half_stroke - d + 0.5);
            std::uint8_t* px = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            for (int ch = 0; ch < 3; ++ch)
                px[ch] = static_cast<std::uint8_t>(std::lround(255 * (1 - ink) + kBlue[ch] * ink));
            px[3] = static_cast<std::uint8_t>(std::lround(255 * alpha));
        }
    }
    return rgba;
}

void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_le16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(Bytes& out, std::uint32_t v) {
    put_le16(out, v & 0xffff);
    put_le16(out, v >> 16);
}

void png_chunk(Bytes& out, const char type[4], const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

Bytes png(const Bytes& rgba, int size) {
    Bytes raw;
    for (int y = 0; y < size; ++y) {
        raw.push_back(0);  // no filter
        const auto row = rgba.begin() + static_cast<std::ptrdiff_t>(y) * size * 4;
        raw.insert(raw.end(), row, row + size * 4);
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) !=
        Z_OK)
        die("zlib compression failed");
    packed.resize(packed_size);

    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    put_be32(header, static_cast<std::uint32_t>(size));
    put_be32(header, static_cast<std::uint32_t>(size));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
    png_chunk(out, "IHDR", header);
    png_chunk(out, "IDAT", packed);
    png_chunk(out, "IEND", {});
    return out;
}

// PNG entries, as current systems read them.
Bytes icns() {
    struct Entry {
        const char* type;
        int size;
    };
    const Entry entries[] = {{"ic11", 32},  {"ic12", 64},  {"ic07", 128}, {"ic13", 256},
                             {"ic08", 256}, {"ic14", 512}, {"ic09", 512}, {"ic10", 1024}};
    Bytes body;
    for (const auto& e : entries) {
        const Bytes data = png(draw(e.size), e.size);
        body.insert(body.end(), e.type, e.type + 4);
        put_be32(body, static_cast<std::uint32_t>(data.size() + 8));
        body.insert(body.end(), data.begin(), data.end());
    }
    Bytes out = {'i', 'c', 'n', 's'};
    put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// 32-bit bitmaps at every size: PNG entries are not read by every reader.
Bytes ico() {
    const int sizes[] = {16, 24, 32, 48, 256};
    std::vector<Bytes> images;
    for (int size : sizes) {
        const Bytes rgba = draw(size);
        const std::uint32_t mask_row = static_cast<std::uint32_t>((size + 31) / 32 * 4);
        Bytes dib;
        put_le32(dib, 40);
        put_le32(dib, static_cast<std::uint32_t>(size));
        put_le32(dib, static_cast<std::uint32_t>(size * 2));  // colour rows, then mask rows
        put_le16(dib, 1);
        put_le16(dib, 32);
        put_le32(dib, 0);
        put_le32(dib, static_cast<std::uint32_t>(size * size * 4) + mask_row * size);
        for (int i = 0; i < 4; ++i) put_le32(dib, 0);
        for (int y = size - 1; y >= 0; --y)  // bottom-up, BGRA
            for (int x = 0; x < size; ++x) {
                const std::uint8_t* px = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
                dib.insert(dib.end(), {px[2], px[1], px[0], px[3]});
            }
        dib.insert(dib.end(), mask_row * size, 0);  // the alpha channel decides
        images.push_back(std::move(dib));
    }
    Bytes out;
    put_le16(out, 0);
    put_le16(out, 1);
    put_le16(out, static_cast<std::uint32_t>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int size = sizes[i];
        out.push_back(static_cast<std::uint8_t>(size == 256 ? 0 : size));
        out.push_back(static_cast<std::uint8_t>(size == 256 ? 0 : size));
        out.push_back(0);
        out.push_back(0);
        put_le16(out, 1);
        put_le16(out, 32);
        put_le32(out, static_cast<std::uint32_t>(images[i].size()));
        put_le32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
    return out;
}

std::string pixels_source(const Bytes& rgba) {
    std::ostringstream cpp;
    cpp << "// Generated by tools/icongen (target regenerate-icons); do not edit.\n"
           "// clang-format off\n"
           "#include \"src/shell/window_icon.hpp\"\n\n"
           "namespace tarvex::shell {\n"
           "namespace {\n\n"
           "// 32x32, 8-bit RGBA, straight alpha, rows top to bottom.\n"
           "constexpr std::uint8_t kPixels[4096] = {";
    for (std::size_t i = 0; i < rgba.size(); ++i)
        cpp << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(rgba[i]) << ",";
    cpp << "\n};\n\n"
           "}  // namespace\n\n"
           "std::span<const std::uint8_t, 4096> window_icon_pixels() noexcept { return kPixels; "
           "}\n\n"
           "}  // namespace tarvex::shell\n";
    return cpp.str();
}

template <typename Data>
void write(const std::string& file, const Data& data) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out.flush()) die("cannot write " + file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: icongen PIXELS.cpp ICON_DIR");
    const std::string dir = argv[2];
    const Bytes window_icon = draw(32);
    if (window_icon.size() != 4096) die("the window icon must be 4096 bytes");
    write(argv[1], pixels_source(window_icon));
    write(dir + "/32x32.png", png(window_icon, 32));
    write(dir + "/128x128.png", png(draw(128), 128));
    write(dir + "/128x128@2x.png", png(draw(256), 256));
    write(dir + "/icon.icns", icns());
    write(dir + "/icon.ico", ico());
    return 0;
}
