#include "bench/gdb/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "bench/image.hpp"

namespace bench::gdb {

namespace {

// How long a send may wait for a debugger to take its bytes: past it, the debugger is taken
// as gone (one that never reads would otherwise hold the server for ever).
constexpr int SEND_TIMEOUT_S = 5;
// How long a refused debugger's first packet is waited for before it is told anyway.
constexpr int REFUSE_WAIT_S = 1;

void set_timeout(int fd, int option, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// One debugger at a time: one that connects while another is attached gets the reason as the
// reply to its first packet (GDB shows it), and the connection closes. Off the serving thread,
// so that the attached debugger never waits on it.
void refuse(int listener) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::thread([fd] {
        set_timeout(fd, SO_RCVTIMEO, REFUSE_WAIT_S);
        set_timeout(fd, SO_SNDTIMEO, REFUSE_WAIT_S);
        // Up to the end of the first packet ($...#xx), or what comes in the time allowed.
        char buf[256];
        std::size_t after_hash = 0;
        bool hash = false;
        for (std::size_t total = 0; total < 0x2000 && after_hash < 2;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            total += std::size_t(n);
            for (ssize_t i = 0; i < n; ++i) {
                if (hash) ++after_hash;
                hash = hash || buf[i] == '#';
            }
        }
        std::string reply = "+" + frame("E.another debugger is attached to this board");
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }).detach();
}

class SocketChannel : public Channel {
  public:
    SocketChannel(int fd, int listener) : fd_(fd), listener_(listener) {
        set_timeout(fd_, SO_SNDTIMEO, SEND_TIMEOUT_S);
    }
    int get(bool wait) override {
        if (closed_) return CLOSED;
        if (pos_ == len_) {
            // The debugger's bytes, and meanwhile any other debugger knocking.
            for (;;) {
                pollfd p[2] = {{fd_, POLLIN | POLLRDHUP, 0}, {listener_, POLLIN, 0}};
                int r = ::poll(p, 2, wait ? -1 : 0);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    closed_ = true;
                    return CLOSED;
                }
                // A debugger that closed and one that connects next (GDB quit and started
                // again): the next is served, not refused.
                bool gone = p[0].revents & (POLLRDHUP | POLLHUP | POLLERR);
                if ((p[1].revents & POLLIN) && !gone) refuse(listener_);
                if (p[0].revents) break;
                if (!wait) return NONE;
            }
            ssize_t n;
            do n = ::recv(fd_, buf_, sizeof buf_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) {
                closed_ = true;
                return CLOSED;
            }
            pos_ = 0;
            len_ = std::size_t(n);
        }
        return static_cast<unsigned char>(buf_[pos_++]);
    }
    void put(std::string_view bytes) override {
        while (!bytes.empty() && !closed_) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // gone, or not reading for SEND_TIMEOUT_S
                closed_ = true;
                return;
            }
            bytes.remove_prefix(std::size_t(n));
        }
    }

  private:
    int fd_, listener_;
    char buf_[4096] = {};
    std::size_t pos_ = 0, len_ = 0;
    bool closed_ = false;
};

}  // namespace

Server::Server(const std::string& address, unsigned port) : address_(address) {
    std::string where = address + ":" + std::to_string(port);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port > 65535 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw Error("gdb: " + where + " is not an IPv4 address and port");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw Error(std::string("gdb: socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
        ::listen(listener_, 1) < 0) {
        int e = errno;
        ::close(listener_);
        listener_ = -1;
        throw Error("gdb: cannot listen on port " + std::to_string(port) + " (" + where +
                    "): " + std::strerror(e));
    }
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

Server::~Server() {
    if (listener_ >= 0) ::close(listener_);
}

Session::End Server::serve(Target& target) {
    int fd;
    do fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw Error(std::string("gdb: accept: ") + std::strerror(errno));
    int one = 1;
    // Packets are small and answered one by one: send each at once.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SocketChannel channel(fd, listener_);
    Session session(target, channel);
    Session::End end = session.serve();
    ::close(fd);
    return end;
}

}  // namespace bench::gdb
