#!/bin/sh
# Installs what the browser journeys need: Debian's chromium (never a downloaded browser build)
# and the pinned playwright-core from npm. Safe to run again.
set -eu
cd "$(dirname "$0")"

if [ ! -x /usr/bin/chromium ]; then
  if [ "$(id -u)" -eq 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends chromium fonts-dejavu-core
fi

want=$(node -e 'process.stdout.write(require("./package.json").dependencies["playwright-core"])')
have=$(node -e 'try{process.stdout.write(require("./node_modules/playwright-core/package.json").version)}catch(e){}')
if [ "$have" != "$want" ]; then
  # The browser download hook stays off: the journeys drive /usr/bin/chromium.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
/usr/bin/chromium --version
