// The debugger's way in: a TCP socket on which GDB (`target remote :PORT`) speaks the
// remote serial protocol, one debugger at a time.
#pragma once
#include <string>

#include "bench/gdb/session.hpp"

namespace bench::gdb {

class Server {
  public:
    // Listens on address:port (port 0: a free one, see port()). Throws bench::Error naming
    // the port if it cannot (in use, a bad address).
    Server(const std::string& address, unsigned port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    unsigned port() const { return port_; }
    const std::string& address() const { return address_; }
    // Waits for a debugger to connect and serves it until it detaches, kills the target or
    // goes away.
    Session::End serve(Target& target);

  private:
    int listener_ = -1;
    unsigned port_ = 0;
    std::string address_;
};

}  // namespace bench::gdb
