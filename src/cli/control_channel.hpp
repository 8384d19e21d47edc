#pragma once
// The local control channel of the running app: `vigilorb-companion --pair` and
// `--relay-address TEXT` ask the running instance over a Unix socket that only this user can
// reach. Its Qt-free half, one job per header: where the socket lives (control_folder), the
// line protocol (control_protocol), the client (control_client) and the commands
// (control_command). The app serves it with transport/control_server.hpp.
#include "cli/control_client.hpp"
#include "cli/control_command.hpp"
#include "cli/control_folder.hpp"
#include "cli/control_protocol.hpp"
