# Shared by scripts/run.sh and scripts/test.sh.

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_updated=""
# Installs the Debian packages that are not installed yet.
need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  if [ -z "$apt_updated" ]; then
    as_root apt-get update -qq
    apt_updated=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Installs `package` unless `command` is already on the PATH (a Node.js from
# elsewhere brings its own npm, which Debian's npm package would conflict with).
need_command() {
  command -v "$1" >/dev/null 2>&1 || need_packages "$2"
}

# True when a process named Varnholt (or "Varnholt - NT Service") runs.
host_running() {
  local d name
  # A process may end during the scan: its files go, and nothing is said.
  # (The shell opens a "<" redirection itself, so 2>/dev/null must come
  # before it to silence the shell's own complaint.)
  for d in /proc/[0-9]*; do
    name=$(cat "$d/comm" 2>/dev/null || true)
    [ "$name" = "Varnholt" ] && return 0
    name=$(tr '\0' '\n' 2>/dev/null < "$d/cmdline" | head -n 1 || true)
    name=${name##*/}
    [ "$name" = "Varnholt" ] || [ "$name" = "Varnholt - NT Service" ] && return 0
  done
  return 1
}
