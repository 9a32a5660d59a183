#ifndef QSM_APP_PLSASSEMBLY_H
#define QSM_APP_PLSASSEMBLY_H

#include <string>

#include "app/ModelSettings.h"
#include "models/linear/PLSModel.h"

// Builds a PLS model from a descriptor file: names from the settings, one column
// per descriptor line, free term 0, the default error as the 99% uncertainty and
// synthetic Hotelling data. Without any descriptor the model has names only.
// Returns a new model owned by the caller, or null when it cannot be created.
PLSModel* createPLSModel(const std::string& inputPath, const ModelSettings& settings);
// Fills `record` (dimension n) from three synthetic rows: row i, column j holds
// 100 + i x j. Prints "Hotellings failed" if the computation throws.
void generateDefaultHotellings(HOTI* record, unsigned n);

#endif  // QSM_APP_PLSASSEMBLY_H
