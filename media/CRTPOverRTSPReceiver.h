// Receiver of a live camera that streams over RTSP: OPTIONS, DESCRIBE, SETUP of the video and
// the audio track, PLAY, keep-alives and TEARDOWN on one TCP connection, with RTP interleaved
// on that connection ("$", channel, 16-bit length, packet).
//
// Contract:
// - The owner calls OpenStream, Close, Reopen, SetPause and the setters from its own threads;
//   the requests, the replies, the RTP parsing and CReceiver::OnFrame run on the receive
//   thread only. The conversation state is set before the thread starts, so the first write
//   event after the connect always sends OPTIONS.
// - TEARDOWN goes out on the receive thread (never interleaved with another request): Close
//   asks for it and waits at most kTeardownWaitMs, then stops and joins the thread. It is
//   sent only while a session is set up, and never carries credentials. A session the
//   receiver gives up by itself while its connection stands (no data for the time-out, a
//   request refused too often) is torn down too, with one send that never waits: the server
//   would otherwise keep sending it until its own time-out. That send counts as the TEARDOWN
//   a racing Close waits for.
// - Every end of the receive thread that Close or Reopen did not ask for reports the loss to
//   the callback once: the peer closed, a send failed, no data for the time-out, a refused or
//   failed connect, a reply rejected kRetryBudget times in a row (rejections that are not
//   about credentials are re-sent after kRetryPauseMs), a reply that outgrew its bound. The
//   one silent end is a refused authentication that cannot be answered (the same challenge
//   again after credentials went out, or none to give): status 4, no reconnect.
// - Bounds: the reply phase holds at most kMaxControlBytes; a Content-Length above the
//   requester's cap fails the reply; an interleaved packet is consumed whole by its stated
//   length, and a packet whose RTP header, extension or padding does not fit is dropped.
//   Bytes behind a reply (the first packets after PLAY) stay for the data phase.
// - A packet of the video stream that carries nothing for the picture (a header alone, padding
//   alone, a payload type that is not video's, a reserved unit type) is passed over on both
//   transports: it ends no picture and marks no loss, and its sequence number keeps the
//   sequence check whole.
// - Video's payload types: those the description's "m=video" line lists. Once the stream
//   carried a packet of a listed type, packets of every other type are passed over; until
//   then (a camera whose packets never carry a listed type) video is 26, 31-35 and 96 and
//   above, and any type from the makes that send video on one of their own.
// - Keep-alives while playing: every max(T / 2 - 2, 1) s for a session timeout of T s (60 when
//   the server announced none); an interleaved receiver report every 15 s while the
//   transport is interleaved (over UDP the reports go from the RTCP port instead).
// - The transport is the one the owner asked for (RTP over UDP for an IPv4 camera, else
//   interleaved) until a 461 reply to a SETUP switches it; a reopen keeps the switched one.
//   Over UDP each track has its own pair of client ports (RtpUdpTrack): RTP arrives on the
//   pair's socket thread, and the video track's RTCP socket sends the camera's RTCP port a
//   receiver report every 5 s. Close and the destructor stop those threads and give the
//   pairs back, so a closed receiver holds no port and takes no data. A track's RTP socket
//   takes datagrams only from the server its SETUP reply named: from the RTSP connection's
//   peer or the address of "source=", from one sender at a time: the first, then one whose
//   packets complete frames (tried on a stream of its own per sender, OnUdpTrial) once the
//   current sender brings none or ranks lower (the sender of the "ssrc=" it named, then the
//   RTP port of "server_port=", then any other port; UdpSourceFilter.h), and a sender whose
//   packets go on with the stream's SSRC and sequence numbers once the current sender fell
//   silent (the stream moved, as behind a NAT that rebinds: nothing is dropped; a second
//   sender with the SSRC beside a current one that still sends never takes). A change of that
//   sender is a new stream (OnUdpNewSender) unless the new sender goes on with the stream's SSRC
//   and sequence numbers: the frame being gathered and the parameter sets the earlier sender sent
//   are dropped, the description's sets are primed again and decoding waits for a key frame
//   (video); the sound being gathered is dropped (audio). Over UDP the data time-out counts
//   from the last frame (a video frame completed, or a packet that makes a frame of sound),
//   not the last datagram. A pair given back rests for the session timeout the server
//   announced (60 s at least) and kPairRestMarginMs.
// - A loss is reported once per conversation (OpenStream or Reopen to the next), by whichever
//   thread finds it first: the receive thread, or a UDP track's thread finding the data
//   time-out. Neither reports once Close or Reopen began.
// - A reopen starts without sinks (Close removes them): the owner attaches them again.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/CRTSPRequester.h"
#include "media/CReceiver.h"
#include "media/RtpUdpTrack.h"
#include "platform/Event.h"

class CRTPOverRTSPReceiver : public CReceiver, public CRTSPRequester {
  public:
    static constexpr size_t kMaxControlBytes = 64 * 1024;
    static constexpr int32_t kRetryBudget = 3;
    static constexpr uint32_t kRetryPauseMs = 500;
    static constexpr uint32_t kReportPeriodMs = 15000;
    static constexpr uint32_t kTeardownWaitMs = 500;
    static constexpr uint32_t kBodyWaitMs = 1200;
    static constexpr uint32_t kReopenWaitMs = 3000;
    // RTSP's session timeout when the server announces none.
    static constexpr int32_t kDefaultSessionTimeoutS = 60;
    // A client port pair given back rests for the session timeout (at least the default) and
    // this margin: a server may send a session we gave up until it times out.
    static constexpr uint64_t kPairRestMarginMs = 5000;

    enum State : int32_t {
        kIdle = 0,
        kOptions = 1,
        kDescribe = 2,
        kSetupVideo = 3,
        kSetupAudio = 4,
        kSetupWithSession = 6,  // no reply leads here; its request needs a third control
        kPlay = 7,
        kPlaying = 8,
        kTeardown = 9,
    };

    CRTPOverRTSPReceiver();
    ~CRTPOverRTSPReceiver() override;

    bool OpenStream(const std::string& host, uint16_t port, const std::string& path,
                    const std::string& user, const std::string& password, bool useUdp,
                    int32_t urlKind) override;
    bool Close() override;
    bool Reopen() override;
    void SetPause(bool paused) override { SetPaused(paused); }
    // Restarts the talk client when one exists; answers false in every case.
    bool RestartAudioIn() override {
        RestartTalk();
        return false;
    }
    bool ReservedQuery() override { return false; }

    // Tests: how long Close waits for the TEARDOWN from now on (kTeardownWaitMs). A long wait
    // shows that a Close ended on the TEARDOWN, not at the end of its wait.
    static void SetTeardownWaitForTest(uint32_t ms);
    // Set: the CSeq of replies is not compared.
    void SetRtspOption(uint8_t option) { rtspOption_.store(option); }
    int32_t State() const { return state_.load(); }
    // The URL of a host, port and path ("[host]" for an IPv6 host).
    static std::string StreamUrl(const std::string& host, uint16_t port, const std::string& path);

    bool OnUdpPacket(bool video, int32_t mode, const RtpPacket& packet,
                     uint32_t datagramBytes) override;
    bool OnUdpTrial(bool video, int32_t mode, const RtpPacket& packet, size_t slot,
                    bool restart) override;
    void OnUdpNewSender(bool video) override;
    void OnUdpIdle() override;
    // RTP over UDP: the video track's client RTP port (0 without one) and the packets both
    // tracks' sequence numbers show lost.
    int32_t VideoClientPort() { return videoUdp_.RtpPort(); }
    int32_t AudioClientPort() { return audioUdp_.RtpPort(); }
    uint64_t UdpPacketsLost() { return videoUdp_.SequenceGaps() + audioUdp_.SequenceGaps(); }
    uint64_t UdpPackets() { return videoUdp_.Packets() + audioUdp_.Packets(); }
    // Datagrams dropped because another sender than the server sent them.
    uint64_t UdpForeignPackets() { return videoUdp_.Foreign() + audioUdp_.Foreign(); }

    // --- Without a socket (fuzzing): the conversation in a given state, fed by hand ---
    void PrepareForFeed(int32_t state, int32_t videoCodec, int32_t audioCodec);
    void Feed(const uint8_t* data, size_t length) override;
    size_t BufferedBytes() const { return buffer_.size() - head_; }

  protected:
    uint32_t Run() override;
    void OnRead() override;
    void OnWrite() override;
    void OnClose() override;
    void OnIdle() override;
    void CheckTimeout() override;
    // Sends on the connection; a seam for tests and fuzzing.
    virtual void SendText(const std::string& text) { SendAll(text); }
    bool SetupVideoUdp(int32_t* rtp, int32_t* rtcp) override;
    bool SetupAudioUdp(int32_t* rtp, int32_t* rtcp) override;
    void StartUdpReports(int32_t serverRtcpPort) override;
    void ExpectUdpServer(bool video, const std::string& source, int32_t rtpPort, int32_t rtcpPort,
                         std::optional<uint32_t> ssrc) override;

  private:
    void ResetConversation();
    void SendStateRequest();
    void Process(bool bodyWaitOver);
    // Handles the reply at the front of the buffer; false when it is not complete yet.
    bool HandleControl(bool bodyWaitOver);
    void HandleReply(std::string_view reply);
    void Next(int32_t state);
    // A rejected reply: the request of `state` again, or the end of the conversation.
    void Retry(std::string_view reply, int32_t state);
    void Reject();
    void FailConversation();
    // The TEARDOWN of a session given up while the connection stands: one send, no wait.
    void AbandonSession();
    void ParseData();
    void HandlePacket(uint8_t channel, const uint8_t* packet, uint32_t length);
    void PrimeParameterSets();
    // The description's video payload types; the stream has carried none of them yet.
    void ListVideoPayloadTypes(const std::vector<int32_t>& types);
    // Whether a packet of the video stream with this payload type is video (any thread).
    bool VideoPayloadType(int32_t payloadType);
    void Consume(size_t n);
    void SendKeepAliveIfDue(uint64_t now);
    void ReportLoss();
    std::string ConversationUrl() const;

    std::atomic<int32_t> state_{kIdle};
    std::atomic<uint8_t> rtspOption_{0};
    std::atomic<bool> open_{false};
    // Set by Close and Reopen: the end of the thread they cause is no loss.
    std::atomic<bool> closing_{false};
    std::atomic<bool> teardownWanted_{false};
    std::atomic<bool> sessionLive_{false};
    // Set by a UDP track's thread that found the data time-out: the receive thread gives the
    // session up at its next pass.
    std::atomic<bool> givenUp_{false};
    // Set by the first report of a loss in a conversation; cleared by OpenStream and Reopen.
    std::atomic<bool> lossReported_{false};
    // The video payload types of the description (bit n of word n / 64 for type n), set by the
    // receive thread, and whether the stream carried one; read by the UDP video track's thread
    // too.
    std::atomic<uint64_t> listedVideoTypes_[2] = {0, 0};
    std::atomic<bool> listedVideoSeen_{false};
    // The UDP tracks: opened by the SETUPs on the receive thread, closed by Close and the
    // destructor after the receive thread was joined.
    RtpUdpTrack videoUdp_;
    RtpUdpTrack audioUdp_;
    tarv::Event teardownDone_{tarv::Event::Mode::Manual, false};

    // Receive thread only.
    std::vector<uint8_t> buffer_;
    size_t head_ = 0;
    int32_t sentState_ = -1;
    int32_t rejections_ = 0;
    uint64_t retryAtMs_ = 0;    // a rejected request is sent again then; 0 none
    uint64_t bodyWaitMs_ = 0;   // when a DESCRIBE body began to be awaited; 0 none
    uint64_t keepAliveMs_ = 0;  // last keep-alive (or PLAY)
    uint64_t reportMs_ = 0;     // last interleaved receiver report
    bool silentEnd_ = false;
};
