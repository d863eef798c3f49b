#!/usr/bin/env bash
# Installs the Debian packages the station needs (only those missing), then
# configures and builds into build/. Sourced by ./run and ./test.
set -euo pipefail

STATION_PACKAGES=(
    build-essential cmake pkg-config ccache
    qtbase5-dev qtbase5-dev-tools libqt5serialport5-dev libqt5sql5-sqlite libqt5sql5-psql
    postgresql
    libpq-dev libssl-dev libsqlite3-dev libxlsxwriter-dev libpcsclite-dev libqwt-qt5-dev tzdata
    pcscd vsmartcard-vpcd
    fonts-noto-cjk
    xlsx2csv python3-openpyxl sqlite3 poppler-utils
    libbenchmark-dev
    dpkg-dev desktop-file-utils xvfb imagemagick xdotool
    clang libclang-rt-14-dev lld
)

missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

install_missing_packages() {
    local missing
    missing=$(missing_packages "$@")
    [ -z "$missing" ] && return 0
    echo "Installing missing packages:" $missing
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}

# build_station DIR [cmake options...]: configures DIR and builds every target in it;
# STATION_BUILD_TARGET names one target to build instead.
build_station() {
    local build_dir=${1:-build}
    shift || true
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$build_dir" -j"$(nproc)" ${STATION_BUILD_TARGET:+--target "$STATION_BUILD_TARGET"}
}

install_missing_packages "${STATION_PACKAGES[@]}"
