// qm5xxx gateway: a lab published to an MQTT broker and as Prometheus
// metrics.  A build without its dependencies (libmosquitto, cpp-httplib and
// the panel beside it), or a cross-build, gets a registration that adds
// nothing.
#ifndef QM_CLI_GATEWAY_GATEWAY_CLI_H
#define QM_CLI_GATEWAY_GATEWAY_CLI_H

#include <CLI/CLI.hpp>

namespace cli {

#ifdef QM_CLI_GATEWAY
void AddGatewayCommands(CLI::App &app);
#else
inline void AddGatewayCommands(CLI::App &) {}
#endif

}  // namespace cli

#endif
