#!/usr/bin/env bash
# Fails, listing what differs, when a C++ source of the project is not formatted as .clang-format
# says. `make format` applies the formatting to the same files.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is missing (scripts/deps.sh installs it)" >&2; exit 1; }
find src tests bench tools \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z |
  xargs -0 clang-format --dry-run --Werror
