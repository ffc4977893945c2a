#!/bin/sh
# Installs what Tovo needs, builds and installs it under /opt/tovo (commands tovo-ai and
# fernwhisk on the PATH), then starts it.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DTOVO_TESTS=OFF -DTOVO_WERROR=OFF -DCMAKE_INSTALL_PREFIX=/opt/tovo
cmake --install build-release >/dev/null
ln -sf /opt/tovo/bin/tovo-ai /usr/local/bin/tovo-ai
ln -sf /opt/tovo/bin/tovo-ai /usr/local/bin/fernwhisk
# The local UI server (`tovo-ai ui`) is not part of this version yet; until it lands this
# shows the nearest working command, the model catalogue report.
echo "tovo-ai ui is not available yet; running 'tovo-ai models' instead."
exec tovo-ai models
