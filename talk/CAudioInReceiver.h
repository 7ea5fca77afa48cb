// Two-way-audio client that a receiver creates on first use of its talk switch. The talk switch
// has no caller in this configuration, so the client is at most constructed, configured and
// destroyed: it never opens the capture device or a socket, and its thread never starts.
//
// The receiver writes the fields below before opening it; callback_ is written and cleared
// under lock_, which guards it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class ICameraControl;

class CAudioInReceiver {
  public:
    CAudioInReceiver();
    virtual ~CAudioInReceiver();
    CAudioInReceiver(const CAudioInReceiver&) = delete;
    CAudioInReceiver& operator=(const CAudioInReceiver&) = delete;

    void SetCallback(ICameraControl* callback);
    ICameraControl* Callback();

    // Capture and connection are not available in this configuration: StartCapture leaves the
    // capture flag 0, Open and Restart start nothing and answer false.
    void StartCapture() {}
    bool Open(const std::string& host, int port);
    bool Restart() { return false; }
    bool IsStreaming() const { return false; }
    void Stop();

    uint8_t CaptureFlag() const { return 0; }

    std::string userName;
    std::string password;
    std::string cutPath;
    std::string uncutPath;
    std::string extraText;
    int32_t cameraMake = 0;
    std::string cameraModel;
    uint8_t startFlag = 0;
    std::string host;
    int port = 0;

  private:
    std::mutex lock_;  // guards callback_
    ICameraControl* callback_ = nullptr;
};
