#!/usr/bin/env bash
# Installs everything into a temporary prefix as an unprivileged user (nobody,
# when the test runs as root), checks that nothing lands outside the prefix,
# builds examples/consumer against it through the CMake package and through
# pkg-config (static and, when built, shared), and checks that each build and
# the installed Python package predict what the installed `qsm predict` gives
# for the same rows, bit for bit.
#
#   consumer_test.sh BUILD_DIR SOURCE_DIR CXX SHARED(0|1) [CXXFLAGS [LDFLAGS]]
#
# CXXFLAGS/LDFLAGS carry the library build's own flags (sanitizers) to the
# consumer, which must be built the same way to link.
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd) cxx=$3 shared=$4 cxxflags=${5:-} ldflags=${6:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/qsm-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "install into a temporary prefix, unprivileged"
prefix=$work/prefix
mkdir "$prefix"
# Every component a plain install takes, the Python package included.
install=("$(command -v cmake)" --install "$build" --prefix "$prefix")
manifest=$build/install_manifest.txt
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env)
if [ "$(id -u)" = 0 ] && command -v setpriv > /dev/null && getent passwd nobody > /dev/null; then
    if "${as_nobody[@]}" test -r "$build/cmake_install.cmake"; then
        # As nobody, who may write only the prefix. The install also writes its
        # manifest into the build tree, which belongs to whoever built it: that
        # one file is lent to nobody for the install and given back afterwards.
        chmod 755 "$work"
        chown nobody "$prefix"
        owner=$(stat -c %u:%g "$build")
        touch "$manifest"
        chown nobody "$manifest"
        trap 'chown "$owner" "$manifest"; rm -rf "$work"' EXIT
        install=("${as_nobody[@]}" "${install[@]}")
        echo "   as nobody"
    else
        # A build tree nobody cannot read (under /root, say) is installed as
        # root; the manifest check below still finds anything written outside.
        echo "   nobody cannot read $build: installing as root"
    fi
fi
"${install[@]}" > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
outside=$(grep -v "^$prefix/" "$manifest" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
python=0
[ -d "$build/python/package/qsm" ] && python=1
if [ "$python" = 1 ]; then
    grep -q "^$prefix/.*/qsm/__init__.py$" "$manifest" || fail "the Python package is not installed under the prefix"
fi
pcfile=$(find "$prefix" -name qsm.pc)
[ -n "$pcfile" ] || fail "no qsm.pc installed"
export PKG_CONFIG_PATH=$(dirname "$pcfile")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
libdir=$(pkg-config --variable=libdir qsm)
version=$(pkg-config --modversion qsm)
[ -f "$libdir/libqsm.a" ] || fail "no libqsm.a in $libdir"
[ "$("$prefix/bin/qsm" --version)" = "qsm $version" ] || fail "qsm --version is not 'qsm $version'"
if [ "$shared" = 1 ]; then
    soname=$(readelf -d "$libdir/libqsm.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    [ "$soname" = "libqsm.so.${version%%.*}" ] || fail "SONAME '$soname' for version $version"
    [ -f "$libdir/libqsm.so.$version" ] || fail "no libqsm.so.$version"
fi

step "every installed header compiles with only the package's flags"
includedir=$(pkg-config --variable=includedir qsm)/qsm
(cd "$includedir" && find . -name '*.h' | sort | sed 's|^\./\(.*\)|#include "\1"|') > "$work/all_headers.cpp"
[ "$(wc -l < "$work/all_headers.cpp")" -gt 20 ] || fail "only $(wc -l < "$work/all_headers.cpp") headers installed"
grep -q '"model/Version.h"' "$work/all_headers.cpp" || fail "model/Version.h is not installed"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 -fsyntax-only $cxxflags $(pkg-config --cflags qsm) "$work/all_headers.cpp" ||
    fail "the installed headers do not compile on their own"

step "a model made by the installed coefpack, rows scored by the installed qsm"
"$prefix/bin/coefpack" -input "$source/examples/solubility.txt" -output Solubility -dest "$work" \
    -defaulterror 0.8 -min -10 -max 2 > /dev/null
model=$work/Solubility.qsm
columns=$(awk -F'\t' '/^  [0-9]+\t/ { printf "%s%s", sep, $2; sep = "," }' < <("$prefix/bin/qsm" info "$model"))
[ -n "$columns" ] || fail "qsm info lists no inputs"
# The sample compounds with the columns in the model's order, plus a row of
# extreme values and a row with a missing value.
awk -F, -v columns="$columns" '
    BEGIN { n = split(columns, name, ","); printf "compound,%s\n", columns }
    NR == 1 { for (i = 1; i <= NF; ++i) at[$i] = i; next }
    { line = $1; for (j = 1; j <= n; ++j) line = line "," $(at[name[j]]); print line }
    END { line = "outlier"; for (j = 1; j <= n; ++j) line = line ",1000"; print line
          line = "missing"; for (j = 1; j <= n; ++j) line = line "," (j == 1 ? "nan" : "1"); print line }
' "$source/examples/solubility.csv" > "$work/rows.csv"
"$prefix/bin/qsm" predict "$model" "$work/rows.csv" -o "$work/qsm.csv"
[ "$(wc -l < "$work/qsm.csv")" -eq "$(wc -l < "$work/rows.csv")" ] || fail "qsm predict lost rows"

# Runs a consumer build on every row and compares with qsm's results as floats.
check() {
    local program=$1 label=$2
    [ "$("$program" --version)" = "$version" ] || fail "$label: compiled against headers of another version"
    [ "$("$program" "$model" | paste -sd,)" = "$columns" ] || fail "$label: input columns differ"
    tail -n +2 "$work/rows.csv" | while IFS=, read -r id values; do
        IFS=, read -r -a row <<< "$values"
        got=$("$program" "$model" "${row[@]}") || fail "$label: row $id"
        expected=$(grep "^$id," "$work/qsm.csv" | cut -d, -f2-)
        /usr/bin/python3 - "$got" "$expected" <<'PY' || fail "$label, row $id: got '$got', qsm predict gives '$expected'"
import math, struct, sys
def bits(text):
    return [struct.pack("<f", float(v)) if not math.isnan(float(v)) else b"nan" for v in text.split(",")]
sys.exit(0 if bits(sys.argv[1]) == bits(sys.argv[2]) and sys.argv[1] else 1)
PY
    done
    echo "   $label: $(($(wc -l < "$work/rows.csv") - 1)) rows agree"
}
needs_libqsm_so() { readelf -d "$1" | grep -q 'NEEDED.*\[libqsm\.so'; }

cp -r "$source/examples/consumer" "$work/src"
cmake_build() {
    local dir=$1; shift
    cmake -S "$work/src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" \
        > "$dir.log" 2>&1 && cmake --build "$dir" >> "$dir.log" 2>&1 || { cat "$dir.log"; fail "CMake build in $dir"; }
}
make_build() {
    local dir=$1; shift
    cp -r "$work/src" "$dir"
    make -C "$dir" CXX="$cxx" CXXFLAGS="-O2 $cxxflags" LDFLAGS="$ldflags" "$@" > "$dir.log" 2>&1 ||
        { cat "$dir.log"; fail "make in $dir"; }
}

# A sanitizer build's extension module loads only into an interpreter started
# with the sanitizer's runtime, so it is checked by its own suite alone.
if [ "$python" = 1 ] && [[ "$cxxflags" != *-fsanitize* ]]; then
step "the installed Python package, from the prefix"
# The folder the interpreter's scheme gives under the prefix.
package=$(dirname "$(dirname "$(grep "^$prefix/.*/qsm/__init__.py$" "$manifest")")")
PYTHONPATH=$package PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$model" "$work/rows.csv" "$work/qsm.csv" "$package" <<'PY' ||
import csv, math, struct, sys
import numpy as np
import qsm
model_path, rows_path, expected_path, package = sys.argv[1:]
assert qsm.__file__.startswith(package + "/"), "imported %s, not the installed package" % qsm.__file__
model = qsm.load(model_path)
with open(rows_path) as f:
    rows = list(csv.reader(f))
X = np.array([[float(c) for c in r[1:]] for r in rows[1:]], dtype=np.float32)
values, uncertainties = model.predict(X)
with open(expected_path) as f:
    expected = list(csv.reader(f))[1:]
def bits(text):
    return b"nan" if math.isnan(float(text)) else struct.pack("<f", float(text))
for r, row in enumerate(expected):
    got = [bits("%.9g" % values[r]), bits("%.9g" % uncertainties[r])]
    assert got == [bits(row[1]), bits(row[2])], "row %s: %s, qsm predict gives %s" % (row[0], got, row[1:])
print("   Python: %d rows agree" % len(expected))
PY
    fail "the installed Python package"
fi

step "find_package(qsm CONFIG), static library"
cmake_build "$work/cmake-static"
needs_libqsm_so "$work/cmake-static/qsm_consumer" && fail "the static build needs libqsm.so"
check "$work/cmake-static/qsm_consumer" "CMake, static"

step "pkg-config --static"
make_build "$work/pc-static" LINK=static
needs_libqsm_so "$work/pc-static/qsm_consumer" && fail "the static build needs libqsm.so"
check "$work/pc-static/qsm_consumer" "pkg-config, static"

if [ "$shared" = 1 ]; then
    step "find_package(qsm CONFIG), shared library"
    cmake_build "$work/cmake-shared" -DQSM_CONSUMER_SHARED=ON
    needs_libqsm_so "$work/cmake-shared/qsm_consumer" || fail "the shared build does not use libqsm.so"
    check "$work/cmake-shared/qsm_consumer" "CMake, shared"

    step "pkg-config, shared library"
    make_build "$work/pc-shared"
    needs_libqsm_so "$work/pc-shared/qsm_consumer" || fail "the shared build does not use libqsm.so"
    check "$work/pc-shared/qsm_consumer" "pkg-config, shared"
fi
echo "consumer builds agree with qsm predict"
