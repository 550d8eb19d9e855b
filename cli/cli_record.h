// 517cli record: the service record's lines, from the local file or from the
// central record on a PostgreSQL server, and the push from one to the other.
// Both queries match, print and format lines the same way.
#ifndef U517_CLI_RECORD_H
#define U517_CLI_RECORD_H

#include "cli/cli_options.h"

#include <ctime>
#include <string>
#include <vector>

// Whether a line's values (as recorded) match --serial and --since; a time
// that cannot be read matches no --since.
bool RecordLineMatches(const std::vector<std::string>& fields, const std::string& strSerial, bool bSince,
                       std::time_t tSince);

// One line as a JSON object: the columns' names as keys (underscores for
// spaces), in the file's order, after "station" when one is given.
std::string RecordLineJson(const std::vector<std::string>& fields, const std::string* pStation = nullptr);

// The station name a push uses without --station: the host name up to its
// first dot.
std::string ShortHostName();

// record, record push and record --from; the exit code.
int CommandRecord(const CliOptions& options);

#endif
