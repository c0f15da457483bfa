// What brantis-server says about itself: the positional form's usage line (for /?, -? and ?,
// and after a missing file name), the help of both forms of its command line, and its version.
#pragma once

#include <cstdio>

namespace brantis {

void printUsage(FILE* stream);
void printHelp(FILE* stream);
void printVersion(FILE* stream);

}  // namespace brantis
