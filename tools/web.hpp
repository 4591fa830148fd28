// The virtual device in a browser: an HTTP server on the image engine that serves the page in
// tools/web/ (plain HTML, CSS and JavaScript), streams the board's state to it as
// Server-Sent Events and takes its inputs (keys, board controls) as JSON POSTs. Simulated
// time is paced by the wall clock at the chosen speed; the board never runs ahead of it by
// more than a frame. Paused, it runs only the board time a client asks for (/api/run). Every page
// that connects sees and drives the one board.
#pragma once
#include <string>

namespace bench {
class Engine;
}

namespace tools {

struct WebOptions {
    std::string address = "127.0.0.1";  // where to listen
    int port = 8080;                    // 0: any free port (the address printed says which)
    std::string root;                   // the page's files
    std::string image_path;             // for the title
    double speed = 1.0;                 // simulated seconds per real second
    bool paused = false;                // start at speed 0, stepped by POST /api/run
    bool poke = false;                  // let the page's clients write the image's RAM
    bool insecure = false;              // serve beyond loopback, any Host accepted
    unsigned long long trace_limit = 256ull << 20;  // bytes of pin trace kept, then it stops
};

// Serves the device until q (or Ctrl-C) on the terminal, or SIGTERM. Takes the engine with
// main power off and switches it on. Returns the exit status: 0, or 2 when the address
// cannot be listened on (after saying why on stderr).
int run_web(bench::Engine& engine, const WebOptions& options);

}  // namespace tools
