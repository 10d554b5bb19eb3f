#!/bin/sh
# The app's layers look one way: core/ below shared/ below src/ below features/ below program/, and
# nothing in them includes the test driver in probe/. Prints each include that looks up and fails.
# Usage: check-layers.sh <the app's lib folder>
set -eu
lib=$1
bad=0
check() {
    layer=$1
    above=$2
    hits=$(grep -rnE "^#include \"($above)/" "$lib/$layer" --include='*.h' --include='*.cpp' || true)
    if [ -n "$hits" ]; then
        echo "$layer/ includes a layer above it:"
        echo "$hits"
        bad=1
    fi
}
check core 'shared|src|features|program|probe'
check shared 'src|features|program|probe'
check src 'features|program|probe'
check features 'program|probe'
check program 'probe'
exit $bad
