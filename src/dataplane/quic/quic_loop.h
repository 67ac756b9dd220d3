// The QUIC I/O loop: one thread that reads the UDP sockets and runs the timers of every
// listener and connection made through it. The agent's start-up (or a test) owns it and
// passes it by reference to whatever listens or dials (Endpoint, startQuicServer,
// startQuicClient, ListenQuic, DialQuic).
#pragma once

#include <memory>

namespace tavelo::dataplane {

class QuicLoop {
 public:
  // Starts the thread. Also takes "SSLKEYLOGFILE" out of the environment: GnuTLS would
  // write every TLS secret to the file it names, and reads it at the first handshake.
  QuicLoop();
  // Stops and joins the thread. Every listener, connection and stream made through the
  // loop must be gone by then.
  ~QuicLoop();
  QuicLoop(const QuicLoop&) = delete;
  QuicLoop& operator=(const QuicLoop&) = delete;

  // The adapter's side of the loop (quic_io.h).
  class Io;
  Io& io() const { return *io_; }

 private:
  std::unique_ptr<Io> io_;
};

}  // namespace tavelo::dataplane
