// The framings of COverHttpReceiver other than the multipart parts: JPEG scanning, the
// Content-Length framing with MxPEG audio blocks, interleaved RTP, binary frame records, the
// H.264 splitter, the MPEG-4 byte stream and make 64's audio blocks. All run on the receive
// thread over buffer_, each cutting what it can and waiting for the rest.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "media/COverHttpReceiver.h"
#include "media/CodecType.h"

namespace {

constexpr size_t kRecordHeader = 56;
constexpr size_t kRtpHeader = 12;
constexpr size_t kInterleavePrefix = 4;
// An MxPEG audio block: FF ED, a 16-bit length, 12 further header bytes, then the samples;
// the samples are the length field minus 22.
constexpr size_t kMxpegBlockHeader = 16;
constexpr size_t kMxpegLengthOverhead = 22;
// The smallest picture: a start and an end marker.
constexpr size_t kMinPicture = 4;
// Make 64's audio block header; byte 8 names the G.726 rate.
constexpr size_t kLoginBlockHeader = 12;

uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

size_t FindPair(const std::vector<uint8_t>& b, size_t from, uint8_t first, uint8_t second) {
    for (size_t i = from; i + 1 < b.size(); ++i) {
        if (b[i] == first && b[i + 1] == second) {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

void COverHttpReceiver::HandOverRated(int32_t codec, const uint8_t* data, size_t length,
                                      uint64_t bits) {
    if (length == 0) {
        return;
    }
    HandOver(codec, data, length);
    rate_.Update(static_cast<uint32_t>(std::min<uint64_t>(bits, UINT32_MAX)));
}

void COverHttpReceiver::SplitH264(const uint8_t* data, size_t length) {
    if (length == 0) {
        return;
    }
    if (nal_.size() + length > kMaxPartBytes) {
        // A unit without an end in sight: dropped; the next start code begins a new one.
        nal_.clear();
        nalSearched_ = 0;
    }
    nal_.insert(nal_.end(), data, data + length);
    size_t unitStart = 0;
    size_t i = nalSearched_;
    while (i + 3 <= nal_.size()) {
        if (nal_[i + 2] > 1) {
            i += 3;  // no start code begins at i, i + 1 or i + 2
            continue;
        }
        if (nal_[i + 2] != 1 || nal_[i] != 0 || nal_[i + 1] != 0) {
            ++i;
            continue;
        }
        // A start code (00 00 01, or 00 00 00 01 with the zero before it): the unit before it
        // is complete. Trailing zero bytes belong to no unit.
        size_t end = i;
        while (end > unitStart && nal_[end - 1] == 0) {
            --end;
        }
        if (end > unitStart) {
            HandOverRated(CODEC_H264, nal_.data() + unitStart, end - unitStart,
                          uint64_t{end - unitStart} * 8);
        }
        i += 3;
        unitStart = i;
    }
    if (unitStart > 0) {
        nal_.erase(nal_.begin(), nal_.begin() + static_cast<long>(unitStart));
    }
    // A start code may begin in the last two bytes and end in the next read.
    nalSearched_ = nal_.size() >= 2 ? nal_.size() - 2 : 0;
}

void COverHttpReceiver::HandOverMpeg4Stream() {
    // The stream as it comes, except a start code that is not whole yet: a trailing 00 or
    // 00 00, a trailing 00 00 01, or 00 00 01 with a value of 00 (and zeros after it), which
    // goes with the next read so that the assembler sees every start code with its value.
    const size_t n = buffer_.size();
    size_t zeros = 0;
    while (zeros < n && zeros < 8 && buffer_[n - 1 - zeros] == 0) {
        ++zeros;
    }
    auto startCodeEndsAt = [&](size_t end) {  // 00 00 01 ending just before `end`
        return end >= 3 && buffer_[end - 3] == 0 && buffer_[end - 2] == 0 && buffer_[end - 1] == 1;
    };
    size_t keep = 0;
    if (zeros == 0) {
        keep = startCodeEndsAt(n) ? 3 : 0;
    } else if (startCodeEndsAt(n - zeros)) {
        keep = zeros + 3;
    } else {
        keep = std::min<size_t>(zeros, 2);
    }
    const size_t give = n - keep;
    HandOverRated(CODEC_MPEG4, buffer_.data(), give, uint64_t{give} * 8);
    Consume(give);
}

void COverHttpReceiver::ParseJpegScan() {
    while (!buffer_.empty() && IsRunning()) {
        if (subState_ == 1) {
            jpegScan_ = 0;
            jpegSearched_ = 1;
            const size_t soi = FindPair(buffer_, 0, 0xFF, 0xD8);
            if (soi == std::string_view::npos) {
                // Keep a last FF: it may be the first half of the next start marker.
                Consume(buffer_.back() == 0xFF ? buffer_.size() - 1 : buffer_.size());
                return;
            }
            Consume(soi);
            subState_ = 2;
        }
        if (buffer_.size() <= boundaryText_.size()) {
            return;
        }
        // The last FF D9 ending at or below the length the buffer had at the previous read.
        // Ends already searched in vain are not searched again, so a large picture costs
        // linear time.
        const size_t top = std::min(jpegScan_, buffer_.size() - 1);
        size_t found = 0;
        for (size_t e = top; e >= 2 && e > jpegSearched_; --e) {
            if (buffer_[e] == 0xD9 && buffer_[e - 1] == 0xFF) {
                found = e;
                break;
            }
        }
        if (found == 0) {
            jpegSearched_ = std::max(jpegSearched_, top);
            jpegScan_ = buffer_.size();
            return;
        }
        HandOverRated(videoCodec_.load(), buffer_.data(), found + 1, uint64_t{found + 1} * 8);
        Consume(found);  // the final D9 stays and is skipped by the next search
        subState_ = 1;
    }
}

void COverHttpReceiver::ParseContentLength() {
    static const char* const kSpellings[] = {"Content-length :", "Content-Lenght :",
                                             "Content-length: ", "Content-Length: ", "DataLen: "};
    while (!buffer_.empty() && IsRunning()) {
        const std::string_view t(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
        if (lengthHeader_.empty()) {
            const size_t spellings = dataLenSpelling_ ? 5 : 4;
            for (size_t i = 0; i < spellings; ++i) {
                if (t.find(kSpellings[i]) != std::string_view::npos) {
                    lengthHeader_ = kSpellings[i];
                    break;
                }
            }
            if (lengthHeader_.empty()) {
                return;
            }
        }
        if (subState_ == 1) {
            const size_t h = t.find(lengthHeader_);
            if (h == std::string_view::npos) {
                // Keep what may be the first part of a header that the next read completes.
                const size_t keep = std::min(buffer_.size(), lengthHeader_.size() - 1);
                Consume(buffer_.size() - keep);
                return;
            }
            const size_t eol = t.find("\r\n", h + lengthHeader_.size());
            if (eol == std::string_view::npos) {
                Consume(h);
                return;
            }
            const int64_t length = ReadLength(t, h + lengthHeader_.size(), kMaxPartBytes);
            Consume(eol + 2);
            if (length < static_cast<int64_t>(kMinPicture)) {
                continue;  // negative, unreadable, too small or too large: the next header
            }
            contentLength_ = static_cast<size_t>(length);
            subState_ = 2;
            continue;
        }
        if (subState_ == 2) {
            if (contentLength_ + boundaryText_.size() >= buffer_.size()) {
                return;
            }
            const size_t soi = FindPair(buffer_, 0, 0xFF, 0xD8);
            if (soi == std::string_view::npos) {
                buffer_.clear();
                subState_ = 1;
                return;
            }
            Consume(soi);
            subState_ = 3;
            continue;
        }
        if (subState_ == 3) {
            if (boundaryText_.size() + contentLength_ >= buffer_.size()) {
                return;
            }
            const size_t length = contentLength_;
            contentLength_ = 0;
            subState_ = 1;
            if (audioCodec_.load() != CODEC_G711A) {
                HandOverRated(videoCodec_.load(), buffer_.data(), length, uint64_t{length} * 8);
                Consume(length);
                continue;
            }
            // MxPEG: the picture ends at the last FF D9 within the length that an audio block
            // (FF ED) or the part's line end follows.
            size_t end = 0;
            bool audioFollows = false;
            for (size_t e = std::min(length, buffer_.size() - 3); e >= 2; --e) {
                if (buffer_[e - 1] != 0xFF || buffer_[e] != 0xD9) {
                    continue;
                }
                if (buffer_[e + 1] == 0xFF && buffer_[e + 2] == 0xED) {
                    end = e;
                    audioFollows = true;
                    break;
                }
                if (buffer_[e + 1] == '\r' && buffer_[e + 2] == '\n') {
                    end = e;
                    break;
                }
            }
            if (end == 0) {
                buffer_.clear();
                return;
            }
            HandOverRated(videoCodec_.load(), buffer_.data(), end + 1, uint64_t{length} * 8);
            Consume(end + 1);
            if (audioFollows) {
                subState_ = 4;
            }
            continue;
        }
        // Sub-state 4: the MxPEG audio block behind a picture, handed over once it is whole.
        if (buffer_.size() < 4) {
            return;
        }
        const size_t field = (size_t{buffer_[2]} << 8) | buffer_[3];
        if (buffer_[0] != 0xFF || buffer_[1] != 0xED || field < kMxpegLengthOverhead) {
            subState_ = 1;  // not a block this framing can read: look for the next picture
            continue;
        }
        const size_t samples = field - kMxpegLengthOverhead;
        if (buffer_.size() < kMxpegBlockHeader + samples) {
            return;
        }
        HandOverRated(audioCodec_.load(), buffer_.data() + kMxpegBlockHeader, samples,
                      uint64_t{samples} * 8);
        Consume(kMxpegBlockHeader + samples);
        subState_ = 1;
    }
}

void COverHttpReceiver::ParseInterleavedRtp() {
    while (!buffer_.empty() && IsRunning()) {
        if (subState_ == 1) {
            // "$", channel 00, a 16-bit length P, then an RTP header 80 E0 (video) or 80 E3
            // (audio).
            size_t found = std::string_view::npos;
            for (size_t i = kInterleavePrefix; i + 1 < buffer_.size(); ++i) {
                if (buffer_[i] == 0x80 && (buffer_[i + 1] == 0xE0 || buffer_[i + 1] == 0xE3) &&
                    buffer_[i - 4] == '$' && buffer_[i - 3] == 0) {
                    found = i;
                    break;
                }
            }
            if (found == std::string_view::npos) {
                // Keep the bytes that may begin a packet completed by the next read.
                Consume(buffer_.size() > kInterleavePrefix + 1
                            ? buffer_.size() - (kInterleavePrefix + 1)
                            : 0);
                return;
            }
            if (found + kRtpHeader > buffer_.size()) {
                Consume(found - kInterleavePrefix);
                return;  // the RTP header is still on its way
            }
            const size_t length = (size_t{buffer_[found - 2]} << 8) | buffer_[found - 1];
            if (length < kRtpHeader) {
                Consume(found + 1);  // shorter than its own RTP header: skipped
                continue;
            }
            rtpCodec_ = buffer_[found + 1] == 0xE0 ? videoCodec_.load() : audioCodec_.load();
            rtpLength_ = length;
            Consume(found + kRtpHeader);
            subState_ = 2;
            continue;
        }
        if (buffer_.size() < rtpLength_) {
            return;
        }
        const size_t payload = rtpLength_ - kRtpHeader;
        HandOverRated(rtpCodec_, buffer_.data(), payload, uint64_t{rtpLength_} * 8);
        Consume(payload);
        subState_ = 1;
    }
}

void COverHttpReceiver::ParseBinaryRecords() {
    // A 56-byte header ("H26I", "H26O", "H26P" video, "MP4U" audio; the payload length L,
    // little-endian, at byte 52), then L bytes. Anything else is skipped a byte at a time,
    // the reply header included.
    size_t at = 0;
    while (IsRunning() && buffer_.size() - at > kRecordHeader) {
        const uint8_t* record = buffer_.data() + at;
        const bool video = std::memcmp(record, "H26I", 4) == 0 ||
                           std::memcmp(record, "H26O", 4) == 0 ||
                           std::memcmp(record, "H26P", 4) == 0;
        const bool audio = std::memcmp(record, "MP4U", 4) == 0;
        const size_t length = ReadLe32(record + 52);
        if ((!video && !audio) || length > kMaxPartBytes - kRecordHeader) {
            ++at;
            continue;
        }
        if (buffer_.size() - at <= kRecordHeader + length) {
            break;  // taken once a byte beyond it is buffered
        }
        int32_t codec = 0;
        if (video) {
            videoCodec_.store(CODEC_H264);
            codec = CODEC_H264;
        } else {
            audioCodec_.store(CODEC_G711U);
            codec = CODEC_G711U;
        }
        const uint64_t bits = uint64_t{length} * 8 + kRecordHeader * 8;
        if (CameraMake() == kMakeBinaryRecord) {
            // This make's frames are read from their whole record.
            HandOverRated(codec, record, kRecordHeader + length, bits);
        } else {
            HandOverRated(codec, record + kRecordHeader, length, bits);
        }
        at += kRecordHeader + length;
    }
    Consume(at);
}

std::string COverHttpReceiver::AudioLoginRequest() {
    std::string text = "GET /" + furtherPath_ + " HTTP/1.1\r\n";
    text += "User-Agent: Tarvella_Agent/99.9\r\n";
    text += "Accept: */*\r\n";
    text += "Host: " + sourceHost_ + "\r\n";
    text += "Cache-Control: no-cache";
    if (authRequired_) {
        text += "\r\n" + CredentialLines();
    }
    text += "\r\n\r\n";
    return text;
}

void COverHttpReceiver::HandOverLoginBlock(const uint8_t* block, size_t length) {
    if (length < kLoginBlockHeader) {
        return;
    }
    int32_t codec = 0;
    switch (block[8]) {
        case 'n':
            codec = CODEC_G726_32_LE;
            break;
        case 'o':
            codec = CODEC_G726_24_LE;
            break;
        case 'p':
            codec = CODEC_G726_16_LE;
            break;
        default:
            break;
    }
    if (codec != 0) {
        audioCodec_.store(codec);
        const size_t samples = length - kLoginBlockHeader;
        HandOverRated(codec, block + kLoginBlockHeader, samples, uint64_t{samples} * 8);
    }
}

void COverHttpReceiver::ParseLoginAudio() {
    // Each request is answered with one reply: a header, then a 12-byte block header whose
    // byte 8 names the rate ('n' 32, 'o' 24, 'p' 16 kbit/s) and the samples. A reply is taken
    // when it is whole (its Content-Length, its last chunk when it is chunk-coded, or what the
    // read brought without either), and the next request goes out only then, so requests
    // never outnumber replies.
    while (!buffer_.empty() && IsRunning()) {
        if (loginChunked_) {
            size_t used = 0;
            const HttpChunkDecoder::Result result =
                loginChunks_.Decode(buffer_.data(), buffer_.size(), &loginBlock_, &used);
            Consume(used);
            if (result == HttpChunkDecoder::Result::kError) {
                ChunkingFailed(loginChunks_.Error());
                return;
            }
            if (loginBlock_.size() > kMaxReplyBytes) {
                ChunkingFailed("audio block above the bound");
                return;
            }
            if (result != HttpChunkDecoder::Result::kEnd) {
                return;
            }
            loginChunked_ = false;
            HandOverLoginBlock(loginBlock_.data(), loginBlock_.size());
            loginBlock_.clear();
            SendRequest(AudioLoginRequest());
            continue;
        }
        const std::string_view t(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
        const size_t blank = t.find("\r\n\r\n");
        if (blank == std::string_view::npos) {
            if (buffer_.size() > kMaxReplyBytes) {
                buffer_.clear();
            }
            return;
        }
        const size_t body = blank + 4;
        const std::string_view header = t.substr(0, body);
        if (HttpChunkDecoder::IsChunked(header)) {
            Consume(body);
            loginChunks_.Reset();
            loginBlock_.clear();
            loginChunked_ = true;
            continue;
        }
        size_t blockEnd = buffer_.size();
        const size_t lengthAt = header.find("Content-Length: ");
        if (lengthAt != std::string_view::npos) {
            const int64_t length =
                ReadLength(header, lengthAt + std::strlen("Content-Length: "), kMaxReplyBytes);
            if (length < 0) {
                Consume(body);  // a length it cannot use: the block is skipped
                continue;
            }
            if (buffer_.size() < body + static_cast<size_t>(length)) {
                return;
            }
            blockEnd = body + static_cast<size_t>(length);
        }
        if (blockEnd - body < kLoginBlockHeader && lengthAt == std::string_view::npos) {
            return;  // the block header is still on its way
        }
        HandOverLoginBlock(buffer_.data() + body, blockEnd - body);
        Consume(blockEnd);
        SendRequest(AudioLoginRequest());
    }
}
