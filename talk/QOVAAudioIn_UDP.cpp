/*
 * Turns captured 16-bit samples into a paced stream of RTP datagrams. The capture callback appends
 * blocks to a buffer shared under a lock; the loop thread looks up the destination once, then on
 * each turn takes one packet's worth if enough is held, encodes it, sends it and waits. Blocks
 * that arrive while the thread is not running are dropped, so audio captured before Connect is not
 * sent later.
 */
#include "talk/QOVAAudioIn_UDP.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "base/DebugTrace.h"
#include "base/G711.h"
#include "platform/Clock.h"
#include "talk/MicrophoneCapture.h"

namespace QOVA {

namespace {
std::atomic<uint32_t> g_bindAddress{INADDR_ANY};
// What the capture may pile up while the loop cannot send: a few seconds.
constexpr int32_t kMaxHeldBytes = 4 * 16000;
}  // namespace

void QOVAAudioIn_UDP::SetBindAddressForTest(uint32_t hostOrderAddress) {
    g_bindAddress.store(hostOrderAddress);
}

QOVAAudioIn_UDP::QOVAAudioIn_UDP() {
    customLoop_ = true;
}

QOVAAudioIn_UDP::~QOVAAudioIn_UDP() {
    // Has to happen here: the loop thread and the capture callback use members that are gone once
    // this destructor has finished.
    Stop();
}

bool QOVAAudioIn_UDP::StartCapture() {
    if (!capture_) {
        capture_ = std::make_unique<MicrophoneCapture>();
    }
    return capture_->Open(kCaptureBlockBytes, [this](const uint8_t* block, size_t length) {
        OnCaptureBlock(block, length);
    });
}

bool QOVAAudioIn_UDP::StopCapture() {
    if (capture_) {
        capture_->Close();
    }
    return true;
}

void QOVAAudioIn_UDP::OnCaptureBlock(const uint8_t* block, size_t length) {
    if (block == nullptr || length == 0 || length > static_cast<size_t>(kMaxHeldBytes) ||
        !IsRunning()) {
        return;
    }
    std::lock_guard<std::mutex> g(sampleLock_);
    // The newest audio wins: with 64000 bytes held, a further 16000 would make 80000, so the queue
    // is emptied and then holds just the new block.
    if (samples_.Length() + static_cast<int32_t>(length) > kMaxHeldBytes) {
        samples_.SetLength(0);
    }
    samples_.Append(block, static_cast<int32_t>(length));
}

int32_t QOVAAudioIn_UDP::BufferedBytes() {
    std::lock_guard<std::mutex> g(sampleLock_);
    return samples_.Length();
}

bool QOVAAudioIn_UDP::Connect(const std::string& host, uint16_t port) {
    if (port == 0) {
        return false;
    }
    resolved_ = false;
    SetBindAddress(g_bindAddress.load());
    return Open(host, port);
}

void QOVAAudioIn_UDP::Stop() {
    StopRequest();
    QOVABaseThread::Stop();
    StopCapture();
}

std::vector<uint8_t> QOVAAudioIn_UDP::BuildPacket(uint16_t sequence, uint32_t timestamp,
                                                  const uint8_t* muLaw640) {
    std::vector<uint8_t> packet(12 + kPacketSamples);
    // RTP version 2 without padding, extension or contributing sources; the next byte is payload
    // type 0, mu-law, with the marker bit clear.
    packet[0] = 0x80;
    packet[1] = 0x00;
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
    packet[4] = static_cast<uint8_t>(timestamp >> 24);
    packet[5] = static_cast<uint8_t>(timestamp >> 16);
    packet[6] = static_cast<uint8_t>(timestamp >> 8);
    packet[7] = static_cast<uint8_t>(timestamp);
    packet[8] = static_cast<uint8_t>(kSsrc);
    packet[9] = static_cast<uint8_t>(kSsrc >> 8);
    packet[10] = static_cast<uint8_t>(kSsrc >> 16);
    packet[11] = static_cast<uint8_t>(kSsrc >> 24);
    std::memcpy(packet.data() + 12, muLaw640, kPacketSamples);
    return packet;
}

void QOVAAudioIn_UDP::LoopStep() {
    // Done on the loop thread so that a slow name lookup does not block the caller of Connect.
    if (!resolved_) {
        destination_ = sockaddr_in{};
        destination_.sin_family = AF_INET;
        destination_.sin_port = htons(port_);
        if (inet_pton(AF_INET, remoteHost_.c_str(), &destination_.sin_addr) != 1) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_DGRAM;
            addrinfo* found = nullptr;
            if (getaddrinfo(remoteHost_.c_str(), nullptr, &hints, &found) != 0 ||
                found == nullptr) {
                DebugTrace("[udp]host %s does not resolve\r\n", remoteHost_.c_str());
                SetRunning(false);
                return;
            }
            destination_.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
            freeaddrinfo(found);
        }
        resolved_ = true;
    }
    uint8_t muLaw[kPacketSamples];
    bool have = false;
    {
        std::lock_guard<std::mutex> g(sampleLock_);
        // A first block of 16000 bytes feeds 11 packets of 1280 and leaves 1920, which waits for
        // the next block. Encoding stays under the lock because the capture thread appends to the
        // same buffer.
        if (samples_.Length() >= kMinBufferedBytes) {
            for (int i = 0; i < kPacketSamples; ++i) {
                int16_t s;
                std::memcpy(&s, samples_.Data() + 2 * i, 2);
                muLaw[i] = LinearToMuLaw(s);
            }
            // The packet was already encoded from the front, so with 21000 bytes held it still
            // goes out, and 1000 bytes remain.
            samples_.EraseFront(samples_.Length() > kMaxBufferedBytes ? kMaxBufferedBytes
                                                                      : 2 * kPacketSamples);
            have = true;
        }
    }
    if (have) {
        const std::vector<uint8_t> packet = BuildPacket(sequence_, timestamp_, muLaw);
        if (socket_.SendTo(packet.data(), static_cast<int>(packet.size()), destination_) < 0) {
            streaming_.store(false);
            SetRunning(false);
            return;
        }
        streaming_.store(true);
        sequence_ = NextSequence(sequence_);
        timestamp_ += kPacketSamples;
    }
    // Waits on the event rather than sleeping, so a stop request ends the pause early.
    tarv::Clock().WaitMs(wake_, kPeriodMs);
}

}  // namespace QOVA
