#!/bin/sh
# Installs what Tovo needs, builds and installs it under /opt/tovo (commands tovo-ai, fernwhisk
# and the desktop launcher tovo on the PATH), then starts the local UI server.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DTOVO_TESTS=OFF -DTOVO_WERROR=OFF -DCMAKE_INSTALL_PREFIX=/opt/tovo
cmake --install build-release >/dev/null
ln -sf /opt/tovo/bin/tovo-ai /usr/local/bin/tovo-ai
ln -sf /opt/tovo/bin/tovo-ai /usr/local/bin/fernwhisk
ln -sf /opt/tovo/bin/tovo /usr/local/bin/tovo
# The local UI server: it prints its address and opens the browser when there is a desktop.
exec tovo-ai ui "$@"
