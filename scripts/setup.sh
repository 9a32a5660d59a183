#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need, from Debian's
# packages. Idempotent and cheap when everything is already there: apt is only
# consulted for packages that are missing.
set -euo pipefail

packages=(
  g++ make cmake pkg-config
  libeigen3-dev libboost-dev libblas-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev
  clang libclang-rt-14-dev valgrind
  zlib1g-dev
  # The library links no BLAS; the benchmarks time a dgemm on OpenBLAS beside
  # the Gaussian process batches. The threaded build is installed too, as on
  # many machines where numpy is: the determinism and thread tests load it
  # (through LD_LIBRARY_PATH, whatever the alternatives choose) to show that
  # nothing changes with it.
  libopenblas-serial-dev libopenblas0-serial libopenblas0-pthread
  # The Python package, against Debian's own interpreter (/usr/bin/python3).
  python3 python3-dev python3-pybind11 pybind11-dev python3-numpy python3-pandas
  python3-pytest python3-dask python3-distributed python3-sklearn python3-scipy
  python3-rdkit rdkit-data
  # Runs the example notebook in a Jupyter kernel (python/tests/test_notebook.py).
  python3-nbclient python3-ipykernel
  # Progress bars of the Python commands on a terminal.
  python3-tqdm
  # The local web service (python3 -m qsm.serve).
  python3-aiohttp
  # The forest benchmark's peer (bench/compare_forest.py).
  python3-xgboost
  # Process lists of the cluster fault test.
  python3-psutil
  # Headless browser for the report page and web page tests.
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}); run this script as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
