// The commands of 517cli, and what more than one of them needs: the port of
// a Read or Upload, and the firmware archive. Internal to 517cli.
#ifndef U517_CLI_COMMANDS_H
#define U517_CLI_COMMANDS_H

#include "cli/cli_format.h"
#include "cli/cli_options.h"
#include "cli/cli_ports.h"

class SerialInterface;
struct FirmwareImage;

int CommandPorts(const CliOptions& options);
int CommandInfo(const CliOptions& options);
int CommandRead(const CliOptions& options);
int CommandUpload(const CliOptions& options);

// The port of a Read or Upload: --port, else the window's last port. A Read
// falls back to the first available port and says so; an upload never does,
// since on a bench with several fixtures another port is another unit.
// Returns an exit code other than 0 on failure.
int SelectPort(const CliOptions& options, SerialInterface& serial, bool bUpload);

// The exit code of a --port or --ports name that leads to no port: a port
// problem (3) for a name of a port that is not there, a usage error (1) for
// one that is no port name at all.
int PortArgumentExitCode(const PortArgument& port);

// Loads the archive as the window does; on refusal prints the window's
// message and returns false.
bool LoadArchive(const CliOptions& options, FirmwareImage& image);

// The firmware file's fields of a JSON result.
JsonObject& AddImage(JsonObject& object, const CliOptions& options, const FirmwareImage& image);

#endif
