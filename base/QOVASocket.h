// One socket with connect, send and close that report Winsock error codes.
//
// Contract:
// - Every operation returns 0 or a Winsock error code (see the constants below), unless said
//   otherwise; nothing throws or logs. errno values are turned into those codes by
//   WsaErrorFromErrno, resolver failures by WsaErrorFromResolver.
// - A socket belongs to one client object. The owner's worker thread creates, connects and
//   closes it; another thread may send on it only under a lock that the owner also holds
//   while it creates or closes the socket (QOVAEventClient::SendLocked does so).
// - Sockets become non-blocking when an event selects them (QOVAWSAEvent::Select). Every send
//   uses MSG_NOSIGNAL, so a closed peer is an error code and never a signal. A send that
//   meets EAGAIN tells the attached event to report the write event again once the socket
//   can take more bytes, as Winsock does.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace QOVA {

class QOVAWSAEvent;

// Winsock error codes that callers compare.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;
// HTTP client codes that callers compare with the socket codes.
constexpr int ERROR_WINHTTP_TIMEOUT = 12002;
constexpr int ERROR_WINHTTP_RESEND_REQUEST = 12032;

// The Winsock code for an errno value; 0 for 0. Values without a Winsock counterpart map to
// WSAEINVAL, so that a failure is never reported as success.
int WsaErrorFromErrno(int err);
// The Winsock code for a getaddrinfo result; 0 for 0.
int WsaErrorFromResolver(int eaiCode);
// The Winsock code for the calling thread's errno.
int LastSocketError();

class QOVASocket {
  public:
    enum Kind { kStream = 1, kDatagram = 2 };

    explicit QOVASocket(int kind = kStream) : kind_(kind) {}
    virtual ~QOVASocket();
    QOVASocket(const QOVASocket&) = delete;
    QOVASocket& operator=(const QOVASocket&) = delete;

    // Closes an open socket and opens a TCP socket of the IPv6 family when ipv6, else IPv4.
    int Create(bool ipv6);
    // Closes an open socket and opens an IPv4 UDP socket.
    int CreateDatagram();
    // Connects to host:port. IPv6 sockets take an IPv6 literal (-1 when the text does not
    // parse); IPv4 sockets take a dotted address or a host name. Returns 0, WSAEWOULDBLOCK
    // while a non-blocking connect is under way, or the error code.
    int Connect(const std::string& host, uint16_t port);
    int Shutdown();
    int Close();
    // One send of the bytes; -1 without sending for null bytes or a length of 0 or less.
    // Returns the bytes sent or -1 (LastSocketError() tells why).
    int Send(const void* bytes, int length);
    // One sendto to an IPv4 address; -1 without sending for null bytes or length <= 0.
    int SendTo(const void* bytes, int length, const sockaddr_in& to);
    // Receives one datagram into the buffer without waiting: its length (0 for an empty
    // datagram), or -1 for a null buffer, a capacity below 1, nothing to read or an error. A
    // datagram longer than the capacity is cut to it. The sender's address is kept (zeroed
    // before each receive) for LastSender.
    int RecvFrom(void* buffer, int capacity);
    // The address of the last datagram's sender and its length (0 before any).
    const sockaddr_storage& LastSender() const { return from_; }
    socklen_t LastSenderLength() const { return fromLength_; }

    int Handle() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    bool IsIPv6() const { return ipv6_; }
    int Kind() const { return kind_; }
    // The event that Send tells about EAGAIN; set by QOVAWSAEvent::Select.
    void AttachEvent(QOVAWSAEvent* event) { event_ = event; }

  private:
    int Open(int family, int type, int protocol);
    void NoteSendError();

    int fd_ = -1;
    int kind_;
    bool ipv6_ = false;
    bool connected_ = false;  // cleared by Create and before each connect; informational
    QOVAWSAEvent* event_ = nullptr;
    sockaddr_storage from_{};  // the last datagram's sender (the receiving thread's)
    socklen_t fromLength_ = 0;
};

}  // namespace QOVA
