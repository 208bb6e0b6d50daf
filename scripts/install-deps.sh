#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, then the npm packages of the
# peer checks from their lock file (not with --no-peers: a build and a run need none of them).
# Quiet and quick when everything is already there: one dpkg-query for all the packages.
set -euo pipefail
cd "$(dirname "$0")/.."

peers_too=1
for arg in "$@"; do
    case $arg in
        --no-peers) peers_too=0 ;;
        *) echo "usage: $0 [--no-peers]" >&2; exit 2 ;;
    esac
done

PACKAGES=(
    # build
    build-essential cmake ninja-build pkg-config git lld clang-format
    # libraries
    nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libtomlplusplus-dev libcivetweb-dev libcurl4-openssl-dev
    libssl-dev libexpected-dev libasio-dev libspdlog-dev libfmt-dev libutf8proc-dev libpcre2-dev
    libcmark-dev libgumbo-dev portaudio19-dev qt6-base-dev qt6-webengine-dev libx11-dev libxtst-dev
    qt6-translations-l10n libasound2-dev libjack-jackd2-dev
    libxkbcommon-dev libzip-dev libpugixml-dev libhpdf-dev libstb-dev libqrencode-dev libxrandr-dev
    libavformat-dev libavcodec-dev libavutil-dev tcl8.6-dev tk8.6-dev
    # the sandbox of the user's project scripts
    bubblewrap
    # tests
    libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
    python3 python3-yaml python3-ruamel.yaml python3-cryptography nodejs npm chromium
    iproute2 util-linux xvfb xdotool xclip zbar-tools trayer x11-utils x11-xkb-utils xkb-data pulseaudio pulseaudio-utils espeak-ng sox dbus dbus-bin dbus-x11
    ffmpeg
    # terminals the dictation and selection checks paste into and read from; the load
    # generator of the server checks
    xterm stterm rxvt-unicode lxterminal wrk
    # commands the tests call that a minimal system lacks (a test CA and an HTTP client)
    openssl curl
    # documents: the PDF fonts; the readers that check the exported files
    fonts-dejavu-core python3-docx poppler-utils qpdf
    # desktop notifications (notify-send)
    libnotify-bin
)

declare -A installed=()
while IFS=$'\t' read -r name status; do
    [[ $status == "install ok installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
    [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
# Node.js may come from elsewhere than Debian's package: a working node and npm are enough.
if command -v node >/dev/null && command -v npm >/dev/null; then
    filtered=()
    for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
    missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
    echo "install-deps: installing ${missing[*]}"
    SUDO=""
    [[ $(id -u) -ne 0 ]] && SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    install_missing() {
        $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    }
    # Once more after a fresh update: a mirror caught mid-sync, a list gone stale meanwhile.
    if ! install_missing; then
        echo "install-deps: apt-get failed; updating the package lists and trying once more" >&2
        install_missing
    fi
fi

# npm packages of the peer checks, exactly as locked.
peers=tests/peers
if ((peers_too)) && [[ -f $peers/package-lock.json ]]; then
    stamp=$peers/node_modules/.orbelo-lock
    if [[ ! -f $stamp ]] || ! cmp -s "$peers/package-lock.json" "$stamp"; then
        echo "install-deps: npm ci in $peers"
        (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
        mkdir -p "$peers/node_modules"
        cp "$peers/package-lock.json" "$stamp"
    fi
fi
