"""Load a model, score a table of compounds and show what the model is.

    make demo                      # writes build/demo/Solubility.qsm
    /usr/bin/python3 examples/python_predict.py build/demo/Solubility.qsm examples/solubility.csv
"""

import sys

import pandas as pd

import qsm

model_path = sys.argv[1] if len(sys.argv) > 1 else "build/demo/Solubility.qsm"
table_path = sys.argv[2] if len(sys.argv) > 2 else "examples/solubility.csv"

model = qsm.load(model_path)
print(model)                        # name, method, kind, number of inputs
print(model.describe())             # the model's own text description

compounds = pd.read_csv(table_path)  # input columns are matched by name
values, uncertainties = model.predict(compounds)
compounds[model.header] = values
compounds["uncertainty"] = uncertainties
print(compounds[["compound", model.header, "uncertainty"]].to_string(index=False))
