// The face database tool as a function of its command line and of the
// directory of its "CV" log file.
#pragma once

#include <string>

int RunFacedbctl(int argc, char **argv, const std::string &logDirectory);
