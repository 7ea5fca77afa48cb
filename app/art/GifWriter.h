// A small GIF89a writer: header with a global colour table, graphic control, comment,
// application and plain text extensions, images with LZW-coded data, and the trailer, each
// appended exactly as asked so callers can also build unusual files (missing extensions,
// odd block orders, cut files). Used by the loading-animation generator and by tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace gifwriter {

struct Rgb {
    uint8_t r, g, b;
};

class GifBytes {
  public:
    // "GIF89a", the logical screen and the global colour table (padded to a power of two,
    // at least 2 entries; none when colours is empty).
    GifBytes(int width, int height, const std::vector<Rgb>& colours, int backgroundIndex = 0) {
        Append("GIF89a");
        U16(width);
        U16(height);
        int bits = 0;
        if (!colours.empty()) {
            bits = TableBits(colours.size());
            bytes_.push_back(uint8_t(0x80 | 0x70 | (bits - 1)));
        } else {
            bytes_.push_back(0x70);
        }
        bytes_.push_back(uint8_t(backgroundIndex));
        bytes_.push_back(0);
        if (!colours.empty()) {
            Table(colours, bits);
        }
        globalBits_ = bits == 0 ? 8 : bits;
    }

    // 21 F9: delay in hundredths of a second, disposal method 0..7, optional transparent index.
    GifBytes& Control(int delay, int disposal, int transparentIndex = -1) {
        bytes_.insert(bytes_.end(), {0x21, 0xF9, 0x04});
        bytes_.push_back(uint8_t(((disposal & 7) << 2) | (transparentIndex >= 0 ? 1 : 0)));
        U16(delay);
        bytes_.push_back(uint8_t(transparentIndex >= 0 ? transparentIndex : 0));
        bytes_.push_back(0);
        return *this;
    }

    GifBytes& Comment(const std::string& text) {
        bytes_.insert(bytes_.end(), {0x21, 0xFE});
        SubBlocks(std::vector<uint8_t>(text.begin(), text.end()));
        return *this;
    }

    // The looping extension ("NETSCAPE2.0", loop count 0 = for ever).
    GifBytes& Loop() {
        bytes_.insert(bytes_.end(), {0x21, 0xFF, 0x0B});
        Append("NETSCAPE2.0");
        bytes_.insert(bytes_.end(), {0x03, 0x01, 0x00, 0x00, 0x00});
        return *this;
    }

    GifBytes& PlainText(const std::string& text) {
        bytes_.insert(bytes_.end(), {0x21, 0x01, 0x0C});
        for (int i = 0; i < 12; ++i) {
            bytes_.push_back(0);
        }
        SubBlocks(std::vector<uint8_t>(text.begin(), text.end()));
        return *this;
    }

    // An image of colour indices (width × height, row by row) at (left, top), with an
    // optional local colour table.
    GifBytes& Image(int left, int top, int width, int height, const std::vector<uint8_t>& pixels,
                    const std::vector<Rgb>& localColours = {}) {
        bytes_.push_back(0x2C);
        U16(left);
        U16(top);
        U16(width);
        U16(height);
        int bits = globalBits_;
        if (!localColours.empty()) {
            bits = TableBits(localColours.size());
            bytes_.push_back(uint8_t(0x80 | (bits - 1)));
            Table(localColours, bits);
        } else {
            bytes_.push_back(0);
        }
        const int minCode = bits < 2 ? 2 : bits;
        bytes_.push_back(uint8_t(minCode));
        SubBlocks(Lzw(pixels, minCode));
        return *this;
    }

    GifBytes& Trailer() {
        bytes_.push_back(0x3B);
        return *this;
    }

    GifBytes& Raw(const std::vector<uint8_t>& raw) {
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }

    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    size_t Size() const { return bytes_.size(); }

    // GIF LZW coding of colour indices with the given minimum code size.
    static std::vector<uint8_t> Lzw(const std::vector<uint8_t>& indices, int minCode) {
        std::vector<uint8_t> out;
        uint32_t acc = 0;
        int accBits = 0;
        const int clear = 1 << minCode;
        const int end = clear + 1;
        int codeSize = minCode + 1;
        int lastCode = end;  // the most recently assigned code
        std::unordered_map<uint32_t, int> dict;
        auto put = [&](int code) {
            acc |= uint32_t(code) << accBits;
            accBits += codeSize;
            while (accBits >= 8) {
                out.push_back(uint8_t(acc & 0xFF));
                acc >>= 8;
                accBits -= 8;
            }
        };
        put(clear);
        if (!indices.empty()) {
            int prefix = indices[0];
            for (size_t i = 1; i < indices.size(); ++i) {
                const uint32_t key = uint32_t(prefix) << 8 | indices[i];
                auto it = dict.find(key);
                if (it != dict.end()) {
                    prefix = it->second;
                    continue;
                }
                put(prefix);
                dict[key] = ++lastCode;
                if (lastCode >= (1 << codeSize) && codeSize < 12) {
                    ++codeSize;
                }
                if (lastCode == 4095) {
                    put(clear);
                    dict.clear();
                    lastCode = end;
                    codeSize = minCode + 1;
                }
                prefix = indices[i];
            }
            put(prefix);
        }
        put(end);
        if (accBits > 0) {
            out.push_back(uint8_t(acc & 0xFF));
        }
        return out;
    }

  private:
    static int TableBits(size_t count) {
        int bits = 1;
        while ((size_t(1) << bits) < count) {
            ++bits;
        }
        return bits;
    }
    void Table(const std::vector<Rgb>& colours, int bits) {
        for (int i = 0; i < (1 << bits); ++i) {
            const Rgb c = i < int(colours.size()) ? colours[size_t(i)] : Rgb{0, 0, 0};
            bytes_.insert(bytes_.end(), {c.r, c.g, c.b});
        }
    }
    void SubBlocks(const std::vector<uint8_t>& data) {
        for (size_t at = 0; at < data.size(); at += 255) {
            const size_t n = std::min<size_t>(255, data.size() - at);
            bytes_.push_back(uint8_t(n));
            bytes_.insert(bytes_.end(), data.begin() + long(at), data.begin() + long(at + n));
        }
        bytes_.push_back(0);
    }
    void U16(int v) {
        bytes_.push_back(uint8_t(v & 0xFF));
        bytes_.push_back(uint8_t((v >> 8) & 0xFF));
    }
    void Append(const char* text) {
        for (; *text; ++text) {
            bytes_.push_back(uint8_t(*text));
        }
    }

    std::vector<uint8_t> bytes_;
    int globalBits_ = 8;
};

}  // namespace gifwriter
