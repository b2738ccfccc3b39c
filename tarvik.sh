#!/usr/bin/env bash
# Installs what is missing, builds tarvik (Release) and runs it with the given
# arguments, e.g.  ./tarvik.sh serve --model-path model.gguf
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" --target tarvik >/dev/null
exec "$root/build/src/tarvik" "$@"
