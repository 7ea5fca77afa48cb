// Receiver of a camera stream delivered over one long HTTP GET (video mode), or of a camera's
// separate audio request (audio mode). The framing follows the reply and the camera make:
// multipart parts (JPEG, H.264, MPEG-4 and audio parts), JPEG scanning from start to end
// marker (makes 23, 57, 61), Content-Length framed pictures with five spellings of the
// length header (makes 30, 45, 58, 66) and MxPEG pictures with A-law audio blocks (make 30),
// H.264 and MPEG-4 byte streams, RTP packets interleaved behind "$" (MPEG-4 and G.726), binary
// frame records behind a 56-byte header ("octet-stream" or "Server: PDR"; make 29 gets whole
// records), multipart audio parts, and the login exchange of make 64's audio.
//
// Contract:
// - The owner calls Open, Close, Reopen, SetPause and the setters from its own threads; the
//   request, the reply, the parsing and the hand-over to CReceiver::OnFrame run on the receive
//   thread.
// - Credentials go out after a challenge (Basic, or Digest with qop auth and MD5-sess); make
//   30 sends Basic at once. A 401 to a request that carried no credentials (or a Digest
//   challenge marked stale, at most kMaxStaleAnswers times in a row) is answered at once on
//   the same connection; a 401 to a request that already carried them, one more stale
//   challenge, or a challenge that cannot be answered, ends the connection as a lost stream
//   with failed authentication, and each further reopen waits twice as long (3, 6, 12 ...
//   60 s) until a reply is accepted.
// - Every end of the receive thread that Close or Reopen did not ask for reports the loss to
//   the callback exactly once: the peer closed, a send failed, no data for the time-out
//   (10 s), a 503 reply, a refused connect (the loop idles until the time-out), failed
//   authentication, a reply that outgrew its bound. The one silent end is a 404 to an audio
//   request.
// - Every length from the network is checked: the reply phase holds at most kMaxReplyBytes
//   (more ends the connection as a loss), a part header that never completes and a part
//   length that is negative, unreadable or above kMaxPartBytes resynchronise on the next
//   boundary, and the stream buffer never holds more than kMaxPartBytes. Each framing
//   resynchronises on its own marker after a length it cannot use (a Content-Length below a
//   picture's minimum, an interleaved packet shorter than its RTP header, an MxPEG audio
//   block whose length field is below 22, a binary record longer than kMaxPartBytes), and
//   waits for a block's last byte before it hands the block over.
// - Start codes are found wherever the reads split them: the H.264 splitter searches across
//   reads and knows both the 3- and the 4-byte start code, and an MPEG-4 byte stream keeps
//   a trailing start-code prefix for the next read.
// - A reply with chunked transfer coding ("Transfer-Encoding: chunked") is undone before any
//   framing sees its body: the stream's reply (every framing, the separate audio requests, the
//   Sanyo stream, while paused too) and each of make 64's audio replies. A chunk above
//   kMaxPartBytes (make 64: kMaxReplyBytes), an overlong size or trailer line or a malformed
//   size ends the stream as a loss with a trace line; so does the body's last chunk, since
//   nothing of the stream can follow it.
// - A reopen starts without sinks (Close removes them): the owner attaches them again.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/CReceiver.h"
#include "media/HttpChunkDecoder.h"

class COverHttpReceiver : public CReceiver {
  public:
    static constexpr size_t kMaxReplyBytes = 64 * 1024;
    static constexpr size_t kMaxPartBytes = 16 * 1024 * 1024;
    static constexpr uint32_t kReopenWaitMs = 3000;
    static constexpr uint32_t kMaxReopenWaitMs = 60000;
    // Stale Digest challenges answered in a row on one connection; the next is a failed
    // authentication.
    static constexpr int32_t kMaxStaleAnswers = 2;

    enum Mode : int32_t { kModeVideo = 1, kModeAudio = 2, kModeBinary = 3 };
    // The camera makes whose requests, framings or audio differ.
    enum Make : int32_t {
        kMakeUnknown = 8,
        kMakePanasonic = 11,
        kMakeSony = 23,
        kMakeCnb = 25,
        kMakeBinaryRecord = 29,
        kMakeMobotix = 30,
        kMakeSanyo = 38,
        kMakeSamsung = 45,
        kMakeArecont = 57,
        kMakeForenix = 58,
        kMakeNakayo = 61,
        kMakeCmsid = 63,
        kMakeHitachi = 64,
        kMakeHttp10 = 65,
        kMakeToa = 66,
    };

    explicit COverHttpReceiver(int32_t cameraMake);
    ~COverHttpReceiver() override;

    bool OpenStream(const std::string& host, uint16_t port, const std::string& path,
                    const std::string& user, const std::string& password, bool useUdp,
                    int32_t urlKind) override;
    bool Close() override;
    bool Reopen() override;
    void SetPause(bool paused) override { SetPaused(paused); }
    bool RestartAudioIn() override { return false; }
    bool ReservedQuery() override { return false; }

    void SetMode(int32_t mode) { mode_.store(mode); }
    int32_t Mode() const { return mode_.load(); }
    void SetHttpMjpegSource(bool on) { httpMjpegSource_ = on; }
    bool HttpMjpegSource() const { return httpMjpegSource_; }
    // Time since the last data is below the time-out and a reply was accepted.
    bool IsStreamAlive();
    // The wait the next reopen makes before it connects: 3 s, doubled for every connection
    // after the first of a run that failed authentication, at most 60 s.
    uint32_t NextReopenWaitMs() const { return ReopenWaitMs(authFailures_.load()); }
    static uint32_t ReopenWaitMs(int32_t failures);
    int32_t AuthFailures() const { return authFailures_.load(); }

    // --- The parser, reachable without a socket (tests, fuzzing) ---
    // The request the receiver sends now.
    virtual std::string BuildRequest();
    // One read's bytes, as the receive thread handles them.
    void Feed(const uint8_t* data, size_t length) override;
    // Sets the state an open sets, without starting a thread.
    void PrepareForFeed(const std::string& host, const std::string& path, const std::string& user,
                        const std::string& password);
    int32_t ReceiveState() const { return receiveState_; }
    size_t BufferedBytes() const { return buffer_.size(); }
    int32_t AuthKind() const { return authKind_; }
    bool AuthRequired() const { return authRequired_; }
    const std::string& BoundaryText() const { return boundaryText_; }

  protected:
    uint32_t Run() override;
    void OnRead() override;
    void OnWrite() override;
    void OnClose() override;
    void OnIdle() override;
    bool IdleAfterConnectFailure() const override { return true; }
    // Options of the Sanyo receiver: "DataLen: " is among the length spellings; an
    // "octet-stream" reply means binary records; binary records are parsed (else dropped).
    void SetDataLenSpelling(bool on) { dataLenSpelling_ = on; }
    void SetOctetStreamRecords(bool on) { octetStreamRecords_ = on; }
    void SetParseRecords(bool on) { parseRecords_ = on; }
    // The receive state a close leaves and the one a reopen starts in.
    virtual int32_t ClosedState() const { return 9; }
    virtual int32_t ReopenState() const { return 1; }
    // The reply phase: examines the buffered reply (receive state 1, and the states a
    // subclass adds below 8).
    virtual void HandleReply();
    // Buffers a read without parsing it and without renewing the data tick (bounded).
    void BufferUnparsed(const uint8_t* data, size_t length);
    // The body of an accepted reply is chunk-coded from `bodyStart` of the buffer on: the
    // buffered bytes behind it are decoded, and so is every later read.
    void StartChunkedBody(size_t bodyStart);
    std::string_view BufferedText() const {
        return {reinterpret_cast<const char*>(buffer_.data()), buffer_.size()};
    }
    void ClearBuffer() { buffer_.clear(); }
    std::string CredentialLines();
    bool AuthRequiredForRequest() const { return authRequired_; }
    std::atomic<int32_t> receiveState_{0};

    // Seams for tests: sending a request, and handing a payload to OnFrame.
    virtual void SendRequest(const std::string& text);
    virtual void HandOver(int32_t codec, const uint8_t* data, size_t length);
    // The receive thread ends its stream: reports the loss when the thread ends (unless
    // `silent`), after the per-stream state was reset.
    void EndStream(bool silent);

  private:
    // A decimal length after a header name, up to the line end: the number, -1 when the line
    // is not complete or the value is missing, signed, not a number or above the cap.
    static int64_t ReadLength(std::string_view text, size_t at, size_t cap);
    void ResetStreamState();
    bool ParseChallenge(const std::string& header);
    std::string BasicLine() const;
    void AcceptReply();
    void ParseStreaming();
    void ParseMultipart();
    void ParseAudioParts();
    // The framings of COverHttpReceiverFramings.cpp.
    void ParseJpegScan();
    void ParseContentLength();
    void ParseInterleavedRtp();
    void ParseBinaryRecords();
    void ParseLoginAudio();
    void HandOverMpeg4Stream();
    void SplitH264(const uint8_t* data, size_t length);
    void HandOverRated(int32_t codec, const uint8_t* data, size_t length, uint64_t bits);
    void DropStreamBuffer();
    std::string AudioLoginRequest();
    // One step of the multipart parser; false when it needs more data.
    bool MultipartStep();
    void HandOverPart(const uint8_t* data, size_t length);
    void Consume(size_t n);
    void ReportLoss();
    // Appends a read to the buffer, through the chunk decoder while a chunked body is open;
    // false when the coding was broken (the stream has ended).
    bool AppendBody(const uint8_t* data, size_t length);
    void ChunkingFailed(const std::string& what);
    // After a read was parsed: a chunked body whose last chunk came ends the stream.
    void EndChunkedBody();
    bool LoginAudio() const;
    void HandOverLoginBlock(const uint8_t* block, size_t length);

    std::atomic<int32_t> mode_{kModeVideo};
    bool headerDone_ = false;
    bool authRequired_ = false;
    bool credentialsSent_ = false;  // the last request carried credentials
    int32_t staleAnswers_ = 0;      // stale challenges answered in a row on this connection
    int32_t authKind_ = 0;          // 0 Basic, 1 Basic with the realm line, 2 Digest
    bool firstPart_ = true;
    bool matchOnText_ = true;
    bool partOpen_ = false;  // a part's bytes were handed over and more may follow
    int32_t partCodec_ = 0;
    int64_t partRemainder_ = 0;
    std::string boundaryText_ = "--boundarydonotcross";
    std::string boundaryLine_ = "--boundarydonotcross\r\n";
    std::string basicRealm_;
    std::string nonce_;
    std::string digestRealm_;
    std::string stale_;
    std::string qop_;
    std::string algorithm_;
    int32_t subState_ = 1;
    int32_t urlKind_ = 0;
    std::vector<uint8_t> buffer_;  // the receive buffer; grows geometrically
    // H.264 splitter: the unit in progress (without its start code) and how much of it was
    // searched for the next start code.
    std::vector<uint8_t> nal_;
    size_t nalSearched_ = 0;
    // Content-Length framing: the length spelling the camera uses (kept for the receiver's
    // life) and the length of the picture in progress.
    std::string lengthHeader_;
    bool dataLenSpelling_ = true;
    bool octetStreamRecords_ = true;
    bool parseRecords_ = true;
    size_t contentLength_ = 0;
    // JPEG scanning: the buffered length at the previous read, and the highest end index
    // already searched for FF D9.
    size_t jpegScan_ = 0;
    size_t jpegSearched_ = 1;
    // Interleaved RTP: the packet in progress (length P and its codec).
    size_t rtpLength_ = 0;
    int32_t rtpCodec_ = 0;
    // Make 64's audio request path, named by the login reply.
    std::string furtherPath_;
    // Chunked transfer coding of the accepted reply's body (receive thread only): open while
    // its last chunk has not come; ended once it came.
    HttpChunkDecoder chunks_{kMaxPartBytes};
    bool chunked_ = false;
    bool bodyEnded_ = false;
    // Make 64's audio replies: the body of the reply in progress, when chunk-coded.
    HttpChunkDecoder loginChunks_{kMaxReplyBytes};
    bool loginChunked_ = false;
    std::vector<uint8_t> loginBlock_;

    std::atomic<bool> open_{false};
    std::atomic<bool> flag503_{false};
    // Set by Close and Reopen: the end of the thread they cause is no loss.
    std::atomic<bool> closing_{false};
    bool silentEnd_ = false;   // receive thread only
    bool authFailed_ = false;  // receive thread only: this connection failed authentication
    std::atomic<int32_t> authFailures_{0};  // consecutive connections that failed it
};
