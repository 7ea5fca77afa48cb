// The stream object of a playback session: an NVR channel stream that posts the playback
// request when its socket connects, or, given a recording list, plays local recordings.
//
// Contract:
// - The session fills the request fields on its own thread before ServerVideo::Open; the
//   receive thread reads them in OnWrite.
// - OnWrite sends the request once per connection, even when the write event comes again.
// - Stop(a, b) runs on the owner's thread, or on the receive thread from inside the owner's
//   close callback; on the receive thread it only clears the running flag and never joins.
#pragma once

#include <cstdint>
#include <string>

#include "media/ServerVideo.h"

class CPlaybackVideo : public ServerVideo {
  public:
    // The fields of the "rpb_play.ch" request, narrow UTF-8 texts as the session gives them.
    struct PlayRequest {
        std::string siteName;
        std::string mac;
        std::string sourceMac;
        std::string type;
        std::string recPath;
        int64_t startTime = 0;
        int64_t stopTime = 0;
        std::string fileLength;
        std::string bias;
        std::string direction;
        std::string scale;
        std::string offset;
        std::string cameraChannel;  // the camera channel as decimal text
        std::string host;           // for the "Host" header
    };

    CPlaybackVideo();
    CPlaybackVideo(const std::string& threadId, int32_t ownerWord);
    ~CPlaybackVideo() override;

    bool Close() override { return true; }
    bool Reopen() override { return false; }
    void SetPause(bool /*paused*/) override {}
    bool RestartAudioIn() override { return false; }
    bool ReservedQuery() override { return false; }

    using ServerVideo::Stop;
    // Reports the end to the owner, ends the receive thread and clears the request state.
    void Stop(int32_t first, int32_t second) override;
    bool ReservedTrue(int32_t, int32_t) override { return true; }
    bool ReservedFalse(int32_t, int32_t) override { return false; }

    PlayRequest& Request() { return request_; }
    bool RequestSent() const { return requestSent_.load(); }

    // The whole HTTP request (head and body) with the given request number.
    std::string BuildPlayRequest(int32_t requestNumber) const;

  protected:
    void OnWrite() override;

  private:
    PlayRequest request_;
    std::atomic<bool> requestSent_{false};
};
