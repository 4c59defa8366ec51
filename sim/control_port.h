// The program's control port: the simulator's text commands over TCP, one
// per line, each answered as Simulator::Execute answers it.
#ifndef QM_SIM_CONTROL_PORT_H
#define QM_SIM_CONTROL_PORT_H

#include <atomic>
#include <string>

#include "sim.h"

namespace qmsim {

// "ADDRESS:PORT" of the control port: a dotted-quad IPv4 address and a port
// 0 to 65535 in decimal, 0 for one the system picks.  False with what is
// wrong.
bool ParseControl(const std::string &where, std::string *address, int *port, std::string *error);

// Listens on where (see ParseControl); -1 with a message.  BoundPort tells
// the port a listener on port 0 got.
int ListenControl(const std::string &where, std::string *error);

// Serves control clients on the listener until *stop is set, several side
// by side (a command such as `idle` may wait), each on a thread of its own.
void ServeControlPort(Simulator &sim, int listener, const std::atomic<bool> *stop);

}  // namespace qmsim

#endif
