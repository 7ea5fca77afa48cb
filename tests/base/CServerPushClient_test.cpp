/*
 * Runs CServerPushClient against a loopback peer that plays the server, and checks which bytes
 * become a reply for the caller, which go to the listener, and how the connection ends and comes
 * back. Start connects and sends the first request; a complete reply, or the loss of an
 * established connection, raises ReplyEvent, after which GetReply gives the header block and
 * GetReplyBody the body. Notifications bypass that path and reach the listener on the client's own
 * thread. Once ThreadEnded is set, the next SendRequest opens a new connection. The header scanner
 * is tested first, without sockets.
 */
#include "base/CServerPushClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "tests/support/DescriptorLimit.h"
#include "tests/support/LoopbackPeer.h"

namespace {

using QOVA::CServerPushClient;
using tarv::test::LoopbackTcpPeer;
using tarv::test::RefusedPort;

std::string Bytes(const std::vector<unsigned char>& v) {
    return std::string(v.begin(), v.end());
}

// The result has three meanings: a positive value is the block's length including its blank line,
// 0 means more data is needed, and -1 means a control byte came before the end. For
// "A\r\n\r\nrest" the blank line's LF is at index 4, so the result is 5.
TEST(FindHeaderBlockEnd, EndsAtTheBlankLineAndNeverReadsPastTheData) {
    const struct {
        std::string bytes;
        int expected;
    } rows[] = {
        {"A\n\nrest", 3},
        {"A\r\n\r\nrest", 5},
        {"A\n\r\n", 4},
        {"A\n\r", 0},  // the LF CR LF look-ahead needs a byte that is not there
        {"A\n", 0},
        {"\n", 0},
        {"", 0},
        {"\xc3\xa9\n\n", 4},  // UTF-8 bytes are not control bytes
        {"A\x01\n\n", -1},
        {"A\tB\n\n", -1},
        {std::string("A\0\n\n", 4), -1},
        {"A\n\n\x01", 3},  // a control byte after the end does not matter
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.bytes));
        // An allocation of exactly the data, so an over-read is caught by the sanitizer.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[row.bytes.size()]);
        std::memcpy(exact.get(), row.bytes.data(), row.bytes.size());
        EXPECT_EQ(
            CServerPushClient::FindHeaderBlockEnd(exact.get(), static_cast<int>(row.bytes.size())),
            row.expected);
    }
    // A null pointer or a negative length counts as no data and gives 0, the same answer as an
    // incomplete block.
    EXPECT_EQ(CServerPushClient::FindHeaderBlockEnd(nullptr, 5), 0);
    EXPECT_EQ(
        CServerPushClient::FindHeaderBlockEnd(reinterpret_cast<const unsigned char*>("x"), -1), 0);
}

// Stores pushed texts in order of arrival and can hold the client's thread inside the callback.
// blockUntil is read without a lock, so it must be set before the client starts.
class RecordingListener : public IServerPushListener {
  public:
    void OnServerPushEvent(const std::string& text) override {
        // entered tells the test that the callback is running; the text is recorded only after the
        // wait, so an unset got proves the callback is still held.
        if (blockUntil != nullptr) {
            entered.Set();
            blockUntil->Wait();
        }
        std::lock_guard<std::mutex> g(lock_);
        events_.push_back(text);
        // Set after the push, so whoever wakes on got finds the new text in Events.
        got.Set();
    }
    // Returns a copy made under the lock, so a test can compare it while the client's thread goes
    // on adding.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(lock_);
        return events_;
    }

    tarv::Event got{tarv::Event::Mode::Auto};
    tarv::Event entered{tarv::Event::Mode::Manual};
    tarv::Event* blockUntil = nullptr;

  private:
    std::mutex lock_;  // guards events_
    std::vector<std::string> events_;
};

const std::string kRequest = "POST /nvsmgr/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
const std::string kOkHeader = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const std::string kConnBody = "<CONN STATUS=\"1\"/>";
// A pushed connection notification as the NVR frames it.
const std::string kConnPush =
    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kConnBody.size()) + "\r\n\r\n" +
    kConnBody;

class ServerPushTest : public ::testing::Test {
  protected:
    // Starts the client and accepts its connection; the first request reaches the peer.
    void Connect() {
        // The listener goes in before Start because a notification may arrive as soon as the
        // connection is up.
        client_.SetListener(&listener_);
        ASSERT_TRUE(client_.Start(peer_.Host(), peer_.Port(), kRequest));
        ASSERT_TRUE(peer_.Accept());
        ASSERT_EQ(peer_.ReadUntil(kRequest), kRequest);
        // Drops the first request from the capture, so later reads in a test see only what was
        // sent after Connect.
        peer_.ClearCaptured();
    }
    std::string AwaitReply() {
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a timeout the test goes on with whatever GetReply holds.
        EXPECT_TRUE(client_.ReplyEvent().Wait(5000)) << "no reply";
        return client_.GetReply();
    }

    LoopbackTcpPeer peer_;
    RecordingListener listener_;
    // Declared last and so destroyed first: the destructor waits for a running callback, which
    // still needs listener_.
    CServerPushClient client_;
};

TEST_F(ServerPushTest, ReplyWithContentLengthZero) {
    Connect();
    ASSERT_TRUE(peer_.Send(kOkHeader));
    EXPECT_EQ(AwaitReply(), kOkHeader);
    EXPECT_TRUE(client_.GetReplyBody().empty());
}

TEST_F(ServerPushTest, ReplySplitAcrossReadsIsDeliveredOnceWhole) {
    Connect();
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    const std::string body = std::string(60, 'a') + std::string(40, 'b');
    // Ten bytes cut the status line after "HTTP/1.1 2"; the next piece completes the header and
    // brings 60 of the 100 body bytes, so both header and body span reads.
    ASSERT_TRUE(peer_.Send(header.substr(0, 10)));
    ASSERT_TRUE(peer_.Send(header.substr(10) + body.substr(0, 60)));
    EXPECT_FALSE(client_.ReplyEvent().Wait(200)) << "the body is not complete yet";
    ASSERT_TRUE(peer_.Send(body.substr(60)));
    EXPECT_EQ(AwaitReply(), header);
    EXPECT_EQ(Bytes(client_.GetReplyBody()), body);
}

TEST_F(ServerPushTest, FramedBinaryBodyKeepsItsZeroBytes) {
    Connect();
    // The explicit length 10 is needed: built from the bare literal, the string would stop at the
    // first zero byte and hold just "8@".
    const std::string body("8@\0\0\x01\x02\0ab\0", 10);
    ASSERT_TRUE(peer_.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body));
    AwaitReply();
    EXPECT_EQ(Bytes(client_.GetReplyBody()), body);
}

// Two kinds of notification are told from replies: a body that opens with a connection element is
// passed on without its header, and a header block with an Event line is passed on as the block
// itself. The boundary block after it reaches neither the listener nor the caller.
TEST_F(ServerPushTest, NotificationsGoToTheListenerNotTheCaller) {
    Connect();
    const std::string conn = "<CONNECTION STATUS=\"1\"/>";
    const std::string eventHeader = "HTTP/1.1 200 OK\r\nEvent: motion\r\n\r\n";
    ASSERT_TRUE(peer_.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(conn.size()) +
                           "\r\n\r\n" + conn));
    ASSERT_TRUE(peer_.Send(eventHeader + "--myboundary\r\nX-Kind: 3\r\n\r\n"));
    ASSERT_TRUE(listener_.got.Wait(5000));
    // Both notifications can arrive before the first wait returns, and their two signals then
    // count as one. Waiting again without this check would time out although nothing is wrong.
    if (listener_.Events().size() < 2) {
        ASSERT_TRUE(listener_.got.Wait(5000));
    }
    EXPECT_EQ(listener_.Events(), (std::vector<std::string>{conn, eventHeader}));
    EXPECT_FALSE(client_.ReplyEvent().IsSet());
    // A reply after the notifications still reaches the caller.
    ASSERT_TRUE(peer_.Send(kOkHeader));
    EXPECT_EQ(AwaitReply(), kOkHeader);
}

TEST_F(ServerPushTest, PeerCloseWakesAWaitingCallerWithAnEmptyReply) {
    Connect();
    // The starting value differs from the expected empty string, so the test cannot pass on a
    // variable that was not written. It is read after join, which orders the two threads.
    std::string reply = "unset";
    std::thread caller([&] { reply = AwaitReply(); });
    peer_.CloseConnection();
    caller.join();
    EXPECT_EQ(reply, "");
}

TEST_F(ServerPushTest, RequestAfterACloseReconnects) {
    Connect();
    peer_.CloseConnection();
    ASSERT_TRUE(client_.ReplyEvent().Wait(5000));
    // Waits for the old receive thread to finish, so that the following request finds no
    // connection and has to make one.
    ASSERT_TRUE(client_.ThreadEnded().Wait(5000));
    const std::string second = "POST /nvsmgr/ HTTP/1.1\r\nX-Seq: 2\r\n\r\n";
    client_.SendRequest(second);
    EXPECT_FALSE(client_.ReplyEvent().IsSet());
    ASSERT_TRUE(peer_.Accept());
    // Exact equality also shows that the request given to Start is not repeated on the new
    // connection.
    EXPECT_EQ(peer_.ReadUntil(second), second);
    ASSERT_TRUE(peer_.Send(kOkHeader));
    EXPECT_EQ(AwaitReply(), kOkHeader);
}

// Each row sends damaged bytes and then a good reply on the same connection. The reply must come
// out exactly, with none of the earlier bytes attached to its header. Stop ends the round, so the
// next Connect begins with fresh parsing state.
TEST_F(ServerPushTest, BrokenFramingIsSkippedAndTheNextReplyParses) {
    const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    const struct {
        const char* what;
        std::string before;
    } rows[] = {
        {"control byte in a header block", std::string("HTTP/1.1 200\x01 OK\r\nX: y\r\n\r\n")},
        {"control byte split from its blank line",
         std::string("HTTP/1.1 200 OK\r\nX: \x7f") + std::string(3000, 'z') + "\r\n\r\n"},
        {"line ends between messages", "\r\n\r\n\n"},
        {"LF CR at the very end of a read", "\n\r"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Connect();
        // Clears anything the previous round left signalled. The peer has sent nothing yet, so no
        // reply of this round can be lost.
        client_.ReplyEvent().Reset();
        ASSERT_TRUE(peer_.Send(row.before));
        ASSERT_TRUE(peer_.Send(next + "ok"));
        EXPECT_EQ(AwaitReply(), next);
        EXPECT_EQ(Bytes(client_.GetReplyBody()), "ok");
        client_.Stop();
    }
}

TEST_F(ServerPushTest, ContentLengthBodyMayHoldBlankLines) {
    Connect();
    // The body contains both forms of blank line. Searching it for a header end would cut it after
    // "<A>\n\n"; the declared length has to decide.
    const std::string body = "<A>\n\n</A>\r\n\r\n<B/>";
    ASSERT_TRUE(peer_.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body));
    AwaitReply();
    EXPECT_EQ(Bytes(client_.GetReplyBody()), body);
}

// A length that cannot be accepted leaves no way to find the next message, so the client closes
// instead of resynchronising as it does after a control byte. The caller is woken with an empty
// reply rather than left to time out.
TEST_F(ServerPushTest, HostileLengthsEndTheConnectionAndWakeTheCaller) {
    const struct {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc"},
        {"Content-Length beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"},
        {"Content-Length above the limit",
         "HTTP/1.1 200 OK\r\nContent-Length: " +
             std::to_string(CServerPushClient::kMaxContentLength + 1) + "\r\n\r\n"},
        {"Content-Length without digits", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"},
        {"header block without end", std::string(CServerPushClient::kMaxHeaderBlock + 20000, 'h')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Connect();
        ASSERT_TRUE(peer_.Send(row.bytes));
        EXPECT_EQ(AwaitReply(), "");
        EXPECT_TRUE(client_.GetReplyBody().empty());
        EXPECT_TRUE(peer_.WaitForClientClose());
        client_.Stop();
    }
}

TEST_F(ServerPushTest, ARequestLargerThanTheSocketBuffersGoesOutOnceInOrder) {
    Connect();
    // Far beyond the loopback socket buffers, so the send meets EAGAIN and the rest goes out
    // at the following writable events.
    std::string request = "POST /nvsmgr/ HTTP/1.1\r\nContent-Length: 25165824\r\n\r\n";
    // Counting numbers, "0;1;2;" and so on, make each stretch of the text different, so a repeated
    // or swapped piece changes the comparison. The loop stops at 24 MiB (25165824 bytes) or a few
    // bytes above, hence the checks against request.size().
    for (uint32_t i = 0; request.size() < 25165824; ++i) {
        request += std::to_string(i) + ";";
    }
    client_.SendRequest(request);
    const std::string got = peer_.ReadAtLeast(request.size(), 20000);
    EXPECT_EQ(got.size(), request.size());
    // A plain comparison keeps a failure from printing both 24 MiB strings.
    EXPECT_TRUE(got == request) << "bytes repeated or out of order";
    EXPECT_EQ(peer_.ReadFor(200).size(), request.size()) << "nothing sent twice";
}

TEST_F(ServerPushTest, RefusedConnectEndsTheLoopWithoutAReply) {
    RefusedPort refused;
    // Start succeeds even though the port refuses: the outcome of the connect shows up later,
    // through ThreadEnded. Unlike the loss of an established connection, it does not raise
    // ReplyEvent.
    ASSERT_TRUE(client_.Start("127.0.0.1", refused.Port(), kRequest));
    ASSERT_TRUE(client_.ThreadEnded().Wait(5000));
    EXPECT_FALSE(client_.IsRunning());
    EXPECT_FALSE(client_.ReplyEvent().IsSet()) << "no reply: the caller's wait times out";
}

TEST_F(ServerPushTest, RequestAfterAFailedSocketSetUpReconnects) {
    {
        // No socket can be opened: the first connection never gets under way.
        tarv::test::DescriptorLimit noDescriptors;
        // Checks that the limit really took hold; otherwise the connection would succeed and the
        // test would prove nothing. The peer opened its listening socket earlier, in the fixture.
        ASSERT_TRUE(noDescriptors.Active());
        ASSERT_TRUE(client_.Start(peer_.Host(), peer_.Port(), kRequest));
        ASSERT_TRUE(client_.ThreadEnded().Wait(5000));
    }
    EXPECT_FALSE(client_.IsRunning());
    const std::string second = "POST /nvsmgr/ HTTP/1.1\r\nX-Seq: 2\r\n\r\n";
    client_.SendRequest(second);
    ASSERT_TRUE(peer_.Accept()) << "the request did not reconnect";
    // Only the new request arrives; the one handed to Start is not kept for the later connection.
    EXPECT_EQ(peer_.ReadUntil(second), second);
    ASSERT_TRUE(peer_.Send(kOkHeader));
    EXPECT_EQ(AwaitReply(), kOkHeader);
}

TEST_F(ServerPushTest, RequestsFromTheCallerRaceNothingOnTheReceiveThread) {
    Connect();
    std::atomic<bool> done{false};
    std::thread nvr([&] {
        // Answers every request and pushes a notification in between.
        for (int i = 1; i <= 30; ++i) {
            // The line ends belong to the marker: without them, waiting for "X-Seq: 1" would also
            // match "X-Seq: 10".
            const std::string marker = "X-Seq: " + std::to_string(i) + "\r\n\r\n";
            peer_.ReadUntil(marker);
            peer_.ClearCaptured();
            const std::string body = "seq=" + std::to_string(i);
            peer_.Send(kConnPush + "HTTP/1.1 200 OK\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
        }
        done = true;
    });
    for (int i = 1; i <= 30; ++i) {
        client_.SendRequest("POST /nvsmgr/ HTTP/1.1\r\nX-Seq: " + std::to_string(i) + "\r\n\r\n");
        // The wait must not end on the previous round's signal. If it did in round 2, the body
        // below would still be "seq=1".
        ASSERT_TRUE(client_.ReplyEvent().Wait(5000)) << i;
        client_.GetReply();
        EXPECT_EQ(Bytes(client_.GetReplyBody()), "seq=" + std::to_string(i));
    }
    nvr.join();
    EXPECT_TRUE(done);
}

// Uses local objects instead of the fixture because the client has to be destroyed in the middle
// of the test, from a second thread, while the callback is held.
TEST(ServerPushLifetime, DestructorWaitsForABlockedListener) {
    LoopbackTcpPeer peer;
    RecordingListener listener;
    tarv::Event release(tarv::Event::Mode::Manual);
    listener.blockUntil = &release;
    auto client = std::make_unique<CServerPushClient>();
    client->SetListener(&listener);
    ASSERT_TRUE(client->Start(peer.Host(), peer.Port(), kRequest));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.Send(kConnPush));
    // Only from here on is the callback known to be running, so the destructor is sure to meet it.
    ASSERT_TRUE(listener.entered.Wait(5000));
    std::atomic<bool> destroyed{false};
    std::thread owner([&] {
        client.reset();
        destroyed = true;
    });
    EXPECT_FALSE(listener.got.Wait(300));
    EXPECT_FALSE(destroyed.load()) << "freed while the listener still runs on its thread";
    release.Set();
    owner.join();
    EXPECT_TRUE(destroyed.load());
    // The notification in progress is still delivered whole, and exactly once.
    EXPECT_EQ(listener.Events(), (std::vector<std::string>{kConnBody}));
}

}  // namespace
