/*
 * Builds baseline JPEG test pictures with restart intervals through libjpeg and cuts a finished
 * picture's scan into RTP/JPEG payloads. EncodeRestartJpegs checks the size limits that EncodeOne
 * depends on, then encodes one picture per frame. The functions that take a finished JPEG first
 * run ReadLayout, which collects size, interval and scan offset from the marker segments, and they
 * give an empty or false result when it fails.
 */
#include "tests/support/RestartJpeg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace tarv::test {

namespace {

// Zero means "segment not seen yet"; ReadLayout's final check relies on these defaults.
struct Layout {
    int width = 0;
    int height = 0;
    int restartInterval = 0;
    size_t scan = 0;  // offset of the first scan byte
};

// Walks the marker segments up to the start of the scan.
bool ReadLayout(const std::vector<uint8_t>& jpeg, Layout* out) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        return false;
    }
    size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF) {
            return false;
        }
        const uint8_t marker = jpeg[at + 1];
        // The length counts its own two bytes but not the two marker bytes. Bytes 00 11 give 17:
        // 15 body bytes, and the next marker 19 bytes after this one.
        const size_t length = (size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size()) {
            return false;
        }
        const uint8_t* body = jpeg.data() + at + 4;
        // The body starts with the sample precision, so height is at 1-2 and width at 3-4. Length
        // 7 is the two length bytes plus the five body bytes read here.
        if (marker == 0xC0 && length >= 7) {
            out->height = (body[1] << 8) | body[2];
            out->width = (body[3] << 8) | body[4];
        } else if (marker == 0xDD && length >= 4) {
            out->restartInterval = (body[0] << 8) | body[1];
        } else if (marker == 0xDA) {
            // Entropy-coded data follows this header directly and has no segment lengths, so the
            // walk ends here. Frame header and restart interval must therefore come earlier in the
            // file.
            out->scan = at + 2 + length;
            return out->width > 0 && out->height > 0 && out->restartInterval > 0 &&
                   out->scan < jpeg.size();
        }
        at += 2 + length;
    }
    return false;
}

// Feeds ready-made 4:2:0 planes to libjpeg, so it neither converts colours nor downsamples. Width
// and height must be multiples of 16, because the loop below reads whole MCU rows from the planes.
std::vector<uint8_t> EncodeOne(int width, int height, int marker, int restartInterval) {
    std::vector<uint8_t> y, u, v;
    DrawTestPattern(width, height, marker, true, y, u, v);
    const int cw = width / 2;

    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the output itself and leaves freeing it to the caller.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    // Needs in_color_space, and resets the parameters, so all settings of our own come after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    // Quality 50 scales the standard tables by 100 %: they are the standard tables.
    jpeg_set_quality(&cinfo, 50, TRUE);
    // Keeps the standard Huffman tables instead of computing tables for each picture.
    cinfo.optimize_coding = FALSE;
    cinfo.restart_interval = static_cast<unsigned int>(restartInterval);
    cinfo.raw_data_in = TRUE;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    JSAMPROW yRows[16];
    JSAMPROW uRows[8];
    JSAMPROW vRows[8];
    JSAMPARRAY planes[3] = {yRows, uRows, vRows};
    // Each round hands over one MCU row: 16 luma rows and 8 of each chroma plane. At height 48,
    // top is 0, 16, 32 and the chroma rows start at 0, 8, 16.
    while (cinfo.next_scanline < cinfo.image_height) {
        const int top = static_cast<int>(cinfo.next_scanline);
        for (int r = 0; r < 16; ++r) {
            yRows[r] = y.data() + static_cast<size_t>(top + r) * width;
        }
        for (int r = 0; r < 8; ++r) {
            uRows[r] = u.data() + static_cast<size_t>(top / 2 + r) * cw;
            vRows[r] = v.data() + static_cast<size_t>(top / 2 + r) * cw;
        }
        jpeg_write_raw_data(&cinfo, planes, 16);
    }
    // Flushes the last bytes and settles buffer and size, so the copy below must come after it.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

}  // namespace

EncodedVideo EncodeRestartJpegs(const VideoSpec& spec, int restartInterval) {
    EncodedVideo video;
    video.spec = spec;
    video.spec.codec = TestVideoCodec::Mjpeg420;
    video.codec_type = 5;
    video.av_codec_id = AV_CODEC_ID_MJPEG;
    // An MCU covers 16x16 pixels here. On bad input the test is marked failed but goes on, with a
    // video that has no packets.
    if (spec.width % 16 != 0 || spec.height % 16 != 0 || restartInterval < 1) {
        ADD_FAILURE() << "restart JPEGs need sizes in whole MCUs and an interval";
        return video;
    }
    for (int i = 0; i < spec.frames; ++i) {
        EncodedPacket packet;
        packet.data = EncodeOne(spec.width, spec.height, spec.first_marker + i, restartInterval);
        packet.key = true;
        packet.pts = i;
        video.packets.push_back(std::move(packet));
    }
    return video;
}

std::vector<std::string> RtpJpegRestartPayloads(const std::vector<uint8_t>& jpeg,
                                                size_t scanBytes) {
    Layout layout;
    // The header holds width and height in one byte each, in units of 8 pixels: 640 becomes 80,
    // and 255 * 8 = 2040 is the limit. A zero scanBytes would keep the loop from advancing.
    if (!ReadLayout(jpeg, &layout) || scanBytes == 0 || layout.width > 2040 ||
        layout.height > 2040) {
        return {};
    }
    std::vector<std::string> payloads;
    // A 2500-byte scan with scanBytes 1000 gives offsets 0, 1000, 2000 and sizes 1000, 1000, 500.
    for (size_t at = layout.scan; at < jpeg.size(); at += scanBytes) {
        const size_t offset = at - layout.scan;
        const size_t n = std::min(scanBytes, jpeg.size() - at);
        // The fragment offset takes 24 bits, high byte first: 70000 is sent as 01 11 70.
        std::string p = {0, static_cast<char>(offset >> 16), static_cast<char>(offset >> 8),
                         static_cast<char>(offset), 65, 50, static_cast<char>(layout.width / 8),
                         static_cast<char>(layout.height / 8),
                         // Restart interval, then F and L set with the count 0x3FFF: the
                         // fragments are not cut at restart intervals.
                         static_cast<char>(layout.restartInterval >> 8),
                         static_cast<char>(layout.restartInterval), static_cast<char>(0xFF),
                         static_cast<char>(0xFF)};
        p.append(reinterpret_cast<const char*>(jpeg.data() + at), n);
        payloads.push_back(std::move(p));
    }
    return payloads;
}

bool HasRestartMarkers(const std::vector<uint8_t>& jpeg) {
    Layout layout;
    if (!ReadLayout(jpeg, &layout)) {
        return false;
    }
    // In scan data a 0xFF data byte is followed by a stuffed 0, so 0xFF with D0-D7 can only be a
    // marker. An interval that covers the whole picture leaves none: 32x32 has 4 MCUs, so interval
    // 4 answers false.
    for (size_t i = layout.scan; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) {
            return true;
        }
    }
    return false;
}

}  // namespace tarv::test
