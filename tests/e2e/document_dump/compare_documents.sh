#!/usr/bin/env bash
# Writes every GenICam document of one build into a folder and, given a
# second folder, compares the two byte for byte.
#
#   compare_documents.sh <build dir> <out folder> [<reference folder>]
#
# The build needs the targets brumo-gentl-v4l2, brumo-gentl-v4l2-service-sim,
# brumo_test_isolated and gentl_document_dump. The service runs over the
# simulated cameras of cameras.json, cut off from the machine's service
# paths by brumo_test_isolated; the dump program loads the build's .cti and
# writes the system, interface, device module, remote device and data
# stream documents. Exit status 0 when the dump worked, every document
# validates against the GenApi schema (when xmllint is installed) and, with
# a reference, nothing differs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${1:-}" = "--inside" ]; then
    # Inside the isolated namespace: /tmp and the service paths are empty.
    build=$2 out=$3 work=$4
    "$build/tests/brumo-gentl-v4l2-service-sim" --sim-cameras "$here/cameras.json" \
        --serialization-file "$work/settings.json" --cache-dir "$work/cache" --log-file "$work/service.log" \
        > "$work/service.out" 2>&1 &
    service=$!
    status=0
    GENICAM_GENTL64_PATH=$(dirname "$(find "$build" -name 'libbrumo-gentl-v4l2.cti' -print -quit)") \
        "$build/tests/gentl_document_dump" --out "$out" --devices 5 || status=$?
    kill "$service"
    wait "$service" || true
    exit "$status"
fi

if [ $# -lt 2 ]; then
    echo "usage: $0 <build dir> <out folder> [<reference folder>]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
reference=${3:-}

# The namespace hides /tmp: the documents first go under the build.
work=$(mktemp -d "$build/document-dump.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/docs"
"$build/tests/brumo_test_isolated" /bin/bash "$here/compare_documents.sh" --inside "$build" "$work/docs" "$work"
rm -f "$out"/*
cp "$work/docs"/* "$out"/
echo "$(ls "$out" | wc -l) files in $out"

# Every document must stay valid against the GenApi schema.
schema="$here/../../genicam_generator/schema/GenApiSchema_Version_1_1.xsd"
if command -v xmllint > /dev/null; then
    for document in "$out"/*.xml; do
        xmllint --noout --schema "$schema" "$document" 2> "$work/xmllint.log" \
            || { cat "$work/xmllint.log" >&2; echo "$document does not validate" >&2; exit 1; }
    done
    echo "every document validates against the GenApi schema"
fi

if [ -n "$reference" ]; then
    if ! diff -r "$reference" "$out"; then
        echo "documents differ from $reference" >&2
        exit 1
    fi
    echo "every document is byte-identical to $reference"
fi
