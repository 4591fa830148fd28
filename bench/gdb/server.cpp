#include "bench/gdb/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/image.hpp"

namespace bench::gdb {

namespace {

class SocketChannel : public Channel {
  public:
    explicit SocketChannel(int fd) : fd_(fd) {}
    int get(bool wait) override {
        if (pos_ == len_) {
            if (closed_) return CLOSED;
            if (!wait) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) return NONE;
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
            if (n <= 0) {
                closed_ = true;
                return;
            }
            bytes.remove_prefix(std::size_t(n));
        }
    }

  private:
    int fd_;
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
    SocketChannel channel(fd);
    Session session(target, channel);
    Session::End end = session.serve();
    ::close(fd);
    return end;
}

}  // namespace bench::gdb
