// The playback stream: the posted playback request against a golden text, once per connect,
// the owner's stop from every thread, and local playback that never touches the network.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "media/CPlaybackVideo.h"
#include "media/RecordingFile.h"
#include "platform/Clock.h"
#include "tests/support/NvrStreamPeer.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

namespace {

class Owner : public CServerVideoCallback {
  public:
    void OnStreamOpened() override {}
    void OnStreamClosed() override {
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> lock(lock_);
            ++closed_;
            action = onClose_;
            changed_.notify_all();
        }
        if (action) {
            action();
        }
    }
    void OnStreamRestarted() override {}
    void OnCloseDo(std::function<void()> action) { onClose_ = std::move(action); }
    int Closed() {
        std::lock_guard<std::mutex> lock(lock_);
        return closed_;
    }
    bool WaitClosed(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return closed_ > 0; });
    }

  private:
    std::mutex lock_;  // guards closed_
    std::condition_variable changed_;
    int closed_ = 0;
    std::function<void()> onClose_;
};

// The request of the playback protocol, written out from its table. {N} is the request number
// and {LEN} the body's length in bytes.
const char kGoldenRequest[] =
    "POST /nvsmgr/rpb_play.ch HTTP/1.1\r\n"
    "Host: nvr.local:8080\r\n"
    "Cache-Control:no-cache\r\n"
    "Content-Type:text/xml\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Length:{LEN}\r\n"
    "\r\n"
    "<?xml version=\"1.a\" encoding=\"UTF-8\"?>\r\n"
    "<NVSMGRREQUEST>\r\n"
    "<REQUESTNO>{N}</REQUESTNO>\r\n"
    "<REQUESTNAME>rpb_play.ch</REQUESTNAME>\r\n"
    "<THREADID>7f3a</THREADID>\r\n"
    "<RPB_PLAY>\r\n"
    "<PLAY_CH ch=\"3\" SiteName=\"B\xC3\xBCro Nord\" MAC=\"00:11:22:33:44:55\" "
    "SourceMAC=\"66:77:88:99:AA:BB\" Type=\"1\" StartTime=\"1704189600\" "
    "StopTime=\"1704193200\" Scale=\"2\" Direction=\"1\" Offset=\"0\" "
    "RecPath=\"/rec/ch3/a.nvr\" FileLength=\"123456\" TIMEZONE Bias=\"\"/>\r\n"
    "</RPB_PLAY>\r\n"
    "</NVSMGRREQUEST>";

std::string Golden(const std::string& number) {
    std::string text = kGoldenRequest;
    text.replace(text.find("{N}"), 3, number);
    const size_t bodyLength = text.size() - text.find("\r\n\r\n") - 4;
    // {LEN} sits in the head, so replacing it leaves the body's length as counted.
    text.replace(text.find("{LEN}"), 5, std::to_string(bodyLength));
    return text;
}

// The text between the first `open` and the next `close`; empty when either is missing.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    const size_t a = text.find(open);
    if (a == std::string::npos) {
        return "";
    }
    const size_t b = text.find(close, a + open.size());
    return b == std::string::npos ? "" : text.substr(a + open.size(), b - a - open.size());
}

void FillRequest(CPlaybackVideo& stream) {
    auto& r = stream.Request();
    r.siteName = "B\xC3\xBCro Nord";
    r.mac = "00:11:22:33:44:55";
    r.sourceMac = "66:77:88:99:AA:BB";
    r.type = "1";
    r.recPath = "/rec/ch3/a.nvr";
    r.startTime = 1704189600;
    r.stopTime = 1704193200;
    r.fileLength = "123456";
    r.direction = "1";
    r.scale = "2";
    r.offset = "0";
    r.cameraChannel = "3";
    r.host = "nvr.local:8080";
}

TEST(CPlaybackVideoRequest, PostsTheGoldenRequestOncePerConnect) {
    tarv::test::NvrStreamPeer peer;
    CPlaybackVideo stream("7f3a", 0);
    FillRequest(stream);
    ASSERT_TRUE(stream.Open(peer.Host(), peer.Port(), "3"));
    ASSERT_TRUE(peer.AcceptRequest());
    // Let the stream see more events: data from the NVR and time.
    ASSERT_TRUE(peer.SendHead());
    peer.ReadMore(300);
    const std::string sent = peer.Received();
    const std::string number = Between(sent, "<REQUESTNO>", "</REQUESTNO>");
    ASSERT_FALSE(number.empty());
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_LT(std::stoi(number), 10000);
    EXPECT_EQ(sent, Golden(number));
    EXPECT_TRUE(stream.RequestSent());
}

TEST(CPlaybackVideoRequest, GoldenBodyLengthCountsBytes) {
    // The request the stream builds states its body's length in bytes: the site name
    // "B\xC3\xBCro" is five bytes in four characters, so a character count would be one short.
    CPlaybackVideo stream("7f3a", 0);
    FillRequest(stream);
    const std::string text = stream.BuildPlayRequest(42);
    const size_t head = text.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    const std::string body = text.substr(head + 4);
    ASSERT_NE(body.find("SiteName=\"B\xC3\xBCro Nord\""), std::string::npos);
    EXPECT_EQ(std::stoul(Between(text, "Content-Length:", "\r\n")), body.size());
    // The whole body and nothing else follows the head.
    EXPECT_TRUE(body.starts_with("<?xml"));
    EXPECT_TRUE(body.ends_with("</NVSMGRREQUEST>"));
}

TEST(CPlaybackVideoStop, StopOnANeverStartedStreamOnlyReportsTheEnd) {
    Owner owner;
    CPlaybackVideo stream;
    stream.SetServerCallback(&owner);
    stream.Stop(0, 0);
    EXPECT_EQ(owner.Closed(), 1);
    EXPECT_FALSE(stream.RequestSent());
    EXPECT_FALSE(stream.IsRunning());
}

TEST(CPlaybackVideoStop, OwnerStopsFromItsCloseCallbackOnTheReceiveThread) {
    // A one-second ".nodata" span plays as time; at its end the close callback runs on the
    // receive thread and the owner stops the stream from there. That must not wait for itself.
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    tarv::test::TempDir dir;
    RecordingFileInfo span;
    ASSERT_TRUE(
        MakeNoDataRecording(dir.File(tarv::test::NodataName(1704189600, 1704189601)), span));
    std::vector<RecordingFileInfo*> list = {&span};
    Owner owner;
    CPlaybackVideo stream;
    owner.OnCloseDo([&] {
        stream.SetServerCallback(nullptr);  // the owner takes no second report
        stream.Stop(0, 0);
    });
    stream.SetServerCallback(&owner);
    stream.SetFileList(list);
    ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
    ASSERT_TRUE(owner.WaitClosed());
    ASSERT_TRUE(stream.ThreadEnded().Wait(5000));
    EXPECT_EQ(owner.Closed(), 1);
}

TEST(CPlaybackVideoStop, OwnerStopJoinsARunningNetworkStream) {
    tarv::test::NvrStreamPeer peer;
    Owner owner;
    CPlaybackVideo stream("1", 0);
    stream.SetServerCallback(&owner);
    ASSERT_TRUE(stream.Open(peer.Host(), peer.Port(), "1"));
    ASSERT_TRUE(peer.AcceptRequest());
    stream.Stop(0, 0);
    EXPECT_FALSE(stream.HasThread());
    EXPECT_EQ(owner.Closed(), 1);
    EXPECT_FALSE(stream.RequestSent());
    EXPECT_TRUE(peer.WaitForClientClose());
}

TEST(CPlaybackVideoLocal, AStreamWithARecordingListNeverConnects) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    tarv::test::TempDir dir;
    RecordingFileInfo span;
    ASSERT_TRUE(
        MakeNoDataRecording(dir.File(tarv::test::NodataName(1704189600, 1704189602)), span));
    std::vector<RecordingFileInfo*> list = {&span};
    tarv::test::LoopbackTcpPeer listener;
    Owner owner;
    CPlaybackVideo stream;
    stream.SetServerCallback(&owner);
    stream.SetFileList(list);
    ASSERT_TRUE(stream.Open(listener.Host(), listener.Port(), "0"));
    ASSERT_TRUE(owner.WaitClosed());
    EXPECT_FALSE(listener.Accept(200));
    EXPECT_FALSE(stream.RequestSent());
}

}  // namespace
