# Sourced by scripts/test and scripts/demo: installs the Debian packages the
# build, the tests and the demo need, once and only when something is missing.
DEBIAN_PACKAGES=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libboost1.81-dev nlohmann-json3-dev libqrcodegencpp-dev
  libnice-dev libusrsctp-dev
  zbar-tools coturn chromium nodejs npm ca-certificates procps openssl
)

install_missing_packages() {
  local missing=()
  for p in "${DEBIAN_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      # npm may come with Node.js itself rather than as a Debian package.
      if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
      if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing missing packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Node packages of the end-to-end suites and the browser phone (playwright-core only
# drives Debian's chromium; it downloads no browser).
install_node_packages() {
  local dir
  for dir in "$@"; do
    if [ -f "$dir/package.json" ] && [ ! -d "$dir/node_modules" ]; then
      echo "Installing node packages in $dir"
      (cd "$dir" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
    fi
  done
}
