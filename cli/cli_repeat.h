// Repeat mode on one port: flash unit after unit until --count or Ctrl+C.
// Internal to 517cli.
#ifndef U517_CLI_REPEAT_H
#define U517_CLI_REPEAT_H

class SerialInterface;
struct CliOptions;
struct FirmwareImage;

int RepeatUploads(const CliOptions& options, SerialInterface& serial, const FirmwareImage& image);

#endif
