#ifndef QSM_APP_MODELSETTINGS_H
#define QSM_APP_MODELSETTINGS_H

#include <string>

// What the command's options give the model assembly.
struct ModelSettings {
    std::string name;
    double defaultError = 0.0;
    double minValue = -20.0;
    double maxValue = 20.0;
};

#endif  // QSM_APP_MODELSETTINGS_H
