#ifndef QSM_APP_COEFPACK_H
#define QSM_APP_COEFPACK_H

#include <string>

#include "models/linear/PLSModel.h"

// Exit statuses of the command.
enum CoefpackStatus { COEFPACK_OK = 0, COEFPACK_USAGE = 1, COEFPACK_FAILED = 2 };

void printUsage();
// Writes `model` to <dest>/<column header>.qsm (or <column header>.qsm without a
// folder). False, after a message, when the file cannot be created or written;
// no partial file is left behind.
bool writeModelFile(ContModel& model, std::string dest);
// The whole command: argument scan, model assembly, file writing.
int runCoefpack(int argc, char** argv);

#endif  // QSM_APP_COEFPACK_H
