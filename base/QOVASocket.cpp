/*
 * Wraps one POSIX descriptor and reports its failures as Winsock codes. Open is the step shared by
 * both create calls: it replaces whatever descriptor the object held, and the other operations
 * test fd_ first, with -1 meaning closed. Results travel in two ways: connect, shutdown and close
 * return the code itself, while the send and receive calls return a byte count or -1 and leave the
 * reason in errno. That makes errno shared state between a failed call and LastSocketError, so
 * nothing that may change it can run between the two. A send that finds the kernel buffer full
 * also arms the attached event.
 */
#include "base/QOVASocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/QOVAWSAEvent.h"

namespace QOVA {

int WsaErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return WSAEINTR;
        case EBADF:
            return WSAENOTSOCK;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Compiled only where the two constants differ, since equal values would make a duplicate
        // case label.
        case EWOULDBLOCK:
#endif
        // A non-blocking connect that has just started sets EINPROGRESS, which Winsock reports as
        // WSAEWOULDBLOCK. Callers can therefore treat 10035 from Connect as pending rather than
        // failed.
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EALREADY:
            return WSAEALREADY;
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT:
            return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case EPIPE:
            return WSAESHUTDOWN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        default:
            return WSAEINVAL;
    }
}

int WsaErrorFromResolver(int eaiCode) {
    switch (eaiCode) {
        case 0:
            return 0;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_FAIL:
            return WSANO_RECOVERY;
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
            return WSAHOST_NOT_FOUND;
        case EAI_FAMILY:
            return WSAEAFNOSUPPORT;
        case EAI_MEMORY:
            return WSAENOBUFS;
        case EAI_SYSTEM:
            // For EAI_SYSTEM the cause is in errno, so this must run before another call changes
            // it. An errno of 0 would translate to 0 and read as success, hence the separate code
            // for that case.
            return errno != 0 ? WsaErrorFromErrno(errno) : WSANO_RECOVERY;
        default:
            return WSANO_RECOVERY;
    }
}

int LastSocketError() {
    return WsaErrorFromErrno(errno);
}

QOVASocket::~QOVASocket() {
    Close();
}

int QOVASocket::Open(int family, int type, int protocol) {
    // Closing first means a failed socket call leaves fd_ at -1, not at the previous descriptor.
    Close();
    connected_ = false;
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        return LastSocketError();
    }
    fd_ = fd;
    return 0;
}

int QOVASocket::Create(bool ipv6) {
    const int rc = Open(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The family flag changes only on success. Connect relies on it to choose the address format
    // that matches the descriptor.
    if (rc == 0) {
        ipv6_ = ipv6;
    }
    return rc;
}

int QOVASocket::CreateDatagram() {
    const int rc = Open(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (rc == 0) {
        ipv6_ = false;
    }
    return rc;
}

// Parses or resolves the host, then makes one connect call. The -1 for a bad IPv6 literal is not a
// Winsock code, and errno does not explain it. On the IPv4 path a host name costs a blocking
// resolver call, even when the socket itself is non-blocking.
int QOVASocket::Connect(const std::string& host, uint16_t port) {
    if (fd_ < 0) {
        return WSAENOTSOCK;
    }
    connected_ = false;
    int rc;
    if (ipv6_) {
        // An IPv6 literal of at most 65 characters; a longer text does not parse.
        if (host.size() > 65) {
            return -1;
        }
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr) != 1) {
            return -1;
        }
        addr.sin6_port = htons(port);
        rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            // Cleared so that an EAI_SYSTEM result is not explained by an errno left over from an
            // earlier call.
            errno = 0;
            const int eai = getaddrinfo(host.c_str(), nullptr, &hints, &found);
            if (eai != 0 || found == nullptr) {
                return eai != 0 ? WsaErrorFromResolver(eai) : WSAHOST_NOT_FOUND;
            }
            // The hints restrict results to AF_INET, which makes this cast valid. Just the first
            // address is tried, and it is copied out before the list that owns it is freed.
            addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
            freeaddrinfo(found);
        }
        rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    return rc == 0 ? 0 : LastSocketError();
}

int QOVASocket::Shutdown() {
    if (fd_ < 0) {
        return 0;
    }
    return ::shutdown(fd_, SHUT_RDWR) == 0 ? 0 : LastSocketError();
}

// Closing twice is harmless: the second call finds -1 and returns 0. The attached event keeps its
// own copy of the descriptor number, so the loop that uses it has to clear it separately.
int QOVASocket::Close() {
    if (fd_ < 0) {
        return 0;
    }
    const int rc = ::close(fd_);
    // The descriptor is gone even when close reports an error.
    fd_ = -1;
    return rc == 0 ? 0 : LastSocketError();
}

// Must be called straight after a failed send, while errno still holds that failure. It is
// restored after arming so the caller's LastSocketError reports the send.
void QOVASocket::NoteSendError() {
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && event_ != nullptr) {
        const int saved = errno;
        event_->ArmWrite();
        errno = saved;
    }
}

int QOVASocket::Send(const void* bytes, int length) {
    if (bytes == nullptr || length <= 0) {
        return -1;
    }
    if (fd_ < 0) {
        // No system call has run, so errno is set by hand; LastSocketError then gives WSAENOTSOCK.
        errno = EBADF;
        return -1;
    }
    const ssize_t n = ::send(fd_, bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0) {
        NoteSendError();
        return -1;
    }
    // On a stream the count can be smaller than length. The rest is not retried here, so the
    // caller has to send it.
    return static_cast<int>(n);
}

int QOVASocket::SendTo(const void* bytes, int length, const sockaddr_in& to) {
    if (bytes == nullptr || length <= 0) {
        return -1;
    }
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    const ssize_t n = ::sendto(fd_, bytes, static_cast<size_t>(length), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n < 0) {
        NoteSendError();
        return -1;
    }
    return static_cast<int>(n);
}

int QOVASocket::RecvFrom(void* buffer, int capacity) {
    from_ = sockaddr_storage{};
    fromLength_ = 0;
    if (buffer == nullptr || capacity <= 0) {
        return -1;
    }
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    socklen_t length = sizeof from_;
    // MSG_DONTWAIT keeps this from blocking even on a socket that no event has made non-blocking.
    // The length argument goes in as the room in from_ and comes back as the size of the sender's
    // address.
    const ssize_t n = ::recvfrom(fd_, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from_), &length);
    if (n < 0) {
        // Zeroed again in case the failed call wrote part of an address; fromLength_ is still 0
        // from the start of the method.
        from_ = sockaddr_storage{};
        return -1;
    }
    fromLength_ = length;
    return static_cast<int>(n);
}

}  // namespace QOVA
