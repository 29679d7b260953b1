#pragma once
// Serves a gadget's serial link on a pseudo-terminal, so a host opens the slave path like a
// real port. A pty carries no modem lines and no line rate: the board's host side follows the
// chip's rate, and resets must be made through the gadget.
#include <memory>
#include <string>
#include <thread>

#include "sim/board.h"
#include "util/error.h"

namespace sim {

class PtyServer {
 public:
  static util::Result<std::unique_ptr<PtyServer>> Start(std::shared_ptr<Board> board);
  ~PtyServer();
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // The slave device path, e.g. /dev/pts/7.
  const std::string& Path() const { return path_; }

 private:
  PtyServer(std::shared_ptr<Board> board, int master, int slave, int wake, std::string path);
  void pump(std::stop_token stop);

  std::shared_ptr<Board> board_;
  int master_;
  int slave_;  // held open so the master never sees a hang-up between clients
  int wake_;   // eventfd: chip output queued, or stop
  std::string path_;
  std::jthread thread_;
};

}  // namespace sim
