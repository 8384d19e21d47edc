#!/usr/bin/env bash
# web/CMakeLists.txt configured on its own, with stand-ins for node and rsvg-convert and for the
# npm modules' marker present or not: with all three the page target exists and nothing is said;
# without any of them the configure still succeeds, has no page target and says once what is
# missing. Configures only; nothing is built.
#
#   page_optional.sh SOURCE_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/tools"
for tool in node rsvg-convert; do
  printf '#!/bin/sh\nexit 0\n' >"$work/tools/$tool"
  chmod +x "$work/tools/$tool"
done

# name | tools found | npm modules installed | what the status line names as missing ("" for none)
cases=(
  "everything there|node rsvg-convert|yes|"
  "no node|rsvg-convert|yes|node"
  "no npm modules|node rsvg-convert|no|web/node_modules (npm ci in web/)"
  "no rsvg-convert|node|yes|rsvg-convert"
  "nothing|||node, web/node_modules (npm ci in web/), rsvg-convert"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name tools modules missing <<<"$c"
  n=$((n + 1))
  project=$work/$n
  mkdir -p "$project/web" "$project/path"
  cp "$source/web/CMakeLists.txt" "$project/web/"
  [ "$modules" = yes ] && mkdir -p "$project/web/node_modules" && touch "$project/web/node_modules/.package-lock.json"
  for tool in $tools; do ln -s "$work/tools/$tool" "$project/path/$tool"; done
  # Only the stand-ins can be found: neither PATH nor the system's folders are searched.
  cat >"$project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(page_optional NONE)
set(CMAKE_INSTALL_DATADIR share)
set(CMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH OFF)
set(CMAKE_FIND_USE_CMAKE_SYSTEM_PATH OFF)
set(CMAKE_PROGRAM_PATH "$project/path")
add_subdirectory(web)
if(TARGET vigilorb_page)
  message(STATUS "page target: yes")
else()
  message(STATUS "page target: no")
endif()
EOF
  out=$(cmake -S "$project" -B "$project/build" 2>&1) || { echo "$out"; fail "$name: configure failed"; }
  said=$(grep -c 'Phone page not built' <<<"$out" || true)
  if [ -z "$missing" ]; then
    [ "$said" = 0 ] || { echo "$out"; fail "$name: says the page is not built"; }
    grep -q 'page target: yes' <<<"$out" || { echo "$out"; fail "$name: no page target"; }
  else
    [ "$said" = 1 ] || { echo "$out"; fail "$name: said $said times that the page is not built"; }
    grep -qF "missing: $missing;" <<<"$out" || { echo "$out"; fail "$name: does not name what is missing ($missing)"; }
    grep -q 'page target: no' <<<"$out" || { echo "$out"; fail "$name: has a page target"; }
  fi
  echo "ok: $name"
done
