/*
 * Builds a Metadata record from a loaded model. The model's method number is mapped to a display
 * label, and its names, descriptor lists and flags are copied across. The model's type text then
 * selects whether the range and units or the category list are read, through a downcast to the
 * matching model class.
 */
#include "model/Metadata.h"

#include "model/CatModel.h"
#include "model/ContModel.h"

// Methods without a case, such as METHOD_GAUSSIAN_PROCESS_CAT (8), get "Unknown".
std::string Metadata::methodLabel(int method) {
    switch (method) {
        case METHOD_PLS: return "PLS";
        case METHOD_GAUSSIAN_PROCESS: return "Gaussian Process";
        case METHOD_RBF: return "Radial Basis Function";
        case METHOD_DECISION_TREE: return "Decision Tree";
        case METHOD_DTPLS: return "Decision Tree with PLS";
        case METHOD_EXACT: return "Exact continuous";
        case METHOD_RANDOM_FOREST_REGRESSION: return "Random Forests - Regression";
        case METHOD_RANDOM_FOREST_CLASSIFICATION: return "Random Forests - Classification";
        case METHOD_ALERT: return "Alert model";
        default: return "Unknown";
    }
}

void Metadata::extractData(Model* model) {
    // Any type other than MODEL_CONTINUOUS is labelled "TYPE_CAT", including values outside the
    // enum.
    type = model->getModelType() != MODEL_CONTINUOUS ? "TYPE_CAT" : "TYPE_CONT";
    header = model->getModelHeader();
    method = methodLabel(model->getModelMethod());
    extDescNames = model->getExternalDescriptors();
    extDescs = static_cast<std::uint32_t>(extDescNames.size());
    // The flag is only ever set here, never cleared, so a model with external descriptors keeps
    // whatever value the record already held (false by default).
    if (extDescs == 0) glowing = true;
    shortName = model->getModelName();
    longName = model->getModelLongName();
    description = model->getModelDescription();
    native = model->isNative();
    // A model that lists only external descriptors needs no molecule.
    needsMolecule = !model->getDescriptors().empty();
    // The type field comes from the file; the class decides what can be asked.
    if (type == "TYPE_CONT") {
        // If the cast fails, range and units keep their previous values.
        if (const ContModel* cont = dynamic_cast<const ContModel*>(model)) {
            range = cont->getRange();
            units = cont->getUnitsAsString();
        }
    } else if (const CatModel* cat = dynamic_cast<const CatModel*>(model)) {
        categories = cat->getModelCategories();
    }
}
