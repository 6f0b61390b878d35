#!/usr/bin/env bash
# Runs a test program in a private X server of its own, on Qt's X11 platform.
set -euo pipefail
source "$(dirname "$0")/../private_x.sh"
QT_QPA_PLATFORM=xcb "$@"
