#!/bin/sh
# Installs the pinned codex and claude command-line tools into tests/tools/node_modules for the
# integration tests. Safe to run again: a complete install is left alone.
set -eu
cd "$(dirname "$0")"

CODEX_BIN=node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex
CLAUDE_BIN=node_modules/@anthropic-ai/claude-code-linux-x64/claude

installed_version() {
  # Prints the version recorded in an installed package.json, or nothing.
  [ -f "$1" ] || return 0
  node -e 'try{process.stdout.write(require(process.argv[1]).version)}catch(e){}' "$PWD/$1"
}

want_codex=$(node -e 'process.stdout.write(require("./package.json").dependencies["@openai/codex"])')
want_claude=$(node -e 'process.stdout.write(require("./package.json").dependencies["@anthropic-ai/claude-code"])')

if [ -x "$CODEX_BIN" ] && [ -x "$CLAUDE_BIN" ] &&
   [ "$(installed_version node_modules/@openai/codex/package.json)" = "$want_codex" ] &&
   [ "$(installed_version node_modules/@anthropic-ai/claude-code/package.json)" = "$want_claude" ]; then
  echo "install-agents: codex $want_codex and claude $want_claude already installed"
  exit 0
fi

# The native binaries live in optional platform packages, so optional dependencies must stay on.
npm install --no-audit --no-fund --no-save --loglevel=error

# The claude package links its binary from a postinstall step; run it again in case scripts were
# disabled by the user's npm configuration (it is offline and repeatable).
if [ ! -x "$CLAUDE_BIN" ] && [ -f node_modules/@anthropic-ai/claude-code/install.cjs ]; then
  (cd node_modules/@anthropic-ai/claude-code && node install.cjs)
fi

for bin in "$CODEX_BIN" "$CLAUDE_BIN"; do
  if [ ! -x "$bin" ]; then
    echo "install-agents: $bin is missing after npm install" >&2
    exit 1
  fi
done
"$CODEX_BIN" --version
"$CLAUDE_BIN" --version
