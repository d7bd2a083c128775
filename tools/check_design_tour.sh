#!/usr/bin/env bash
# Every file of src/ and include/ is named in docs/design.md, the map of the code, in backticks:
# `folder/file` for one below src/, `include/file` for a header. Prints each one left out and
# fails if there is any.
set -euo pipefail
source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
tour="$source_dir/docs/design.md"
missing=0
while IFS= read -r file; do
  name=${file#src/}
  if ! grep -qF "\`$name\`" "$tour" && ! grep -qF "\`$file\`" "$tour"; then
    echo "docs/design.md does not name $file"
    missing=1
  fi
done < <(cd "$source_dir" && find src include -type f | LC_ALL=C sort)
if [ "$missing" -ne 0 ]; then exit 1; fi
echo "docs/design.md names every file of src/ and include/"
