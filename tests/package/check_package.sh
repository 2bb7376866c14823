#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks one
# side of it. Exit 77 (CTest: skipped) when the tool a check needs is missing;
# scripts/test.sh installs them all.
#
#   check_package.sh deb|unit|manual|lifecycle BUILD_DIR SOURCE_DIR
#
# "lifecycle" installs, upgrades, removes and purges the package on this
# machine, so it runs only as root and only where parlix is not installed.
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
source_dir=$(cd "$3" && pwd)

work=$(mktemp -d /tmp/parlix-package-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null 2>&1 || { echo "skipped: $1 is not installed" >&2; exit 77; }; }

need cpack
need dpkg-deb
need dpkg-shlibdeps
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
arch=$(dpkg --print-architecture)
debs=("$work"/out/parlix_*_"$arch".deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single parlix_<version>_$arch.deb in: $(ls "$work/out")"
deb=${debs[0]}
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"

case $mode in
deb)
  # The version in the file name and the control file is the one the program
  # itself reports.
  reported=$("$work/root/opt/parlix/parlix" --version)
  version=${reported#Parlix }
  [ "$reported" = "Parlix $version" ] || fail "--version printed '$reported'"
  [ "$(basename "$deb")" = "parlix_${version}_$arch.deb" ] || fail "file name $(basename "$deb")"
  echo "== dpkg-deb --info"
  dpkg-deb --info "$deb"
  field() { dpkg-deb --field "$deb" "$1"; }
  [ "$(field Package)" = parlix ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
  # adduser for postinst; the libraries come from dpkg-shlibdeps.
  field Depends | grep -Eq '(^|, )adduser(,|$)' || fail "Depends lacks adduser: $(field Depends)"
  field Depends | grep -Eq 'libc6 \(>= [0-9.]+\)' || fail "Depends lacks computed libc6: $(field Depends)"
  for script in postinst prerm postrm; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - "./$script" | grep -q '^-rwxr-xr-x' ||
      fail "control script $script missing or not executable"
  done
  dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | grep -qx /etc/parlix/chat.css ||
    fail "/etc/parlix/chat.css is not a conffile"

  echo "== dpkg-deb --contents"
  dpkg-deb --contents "$deb" | tee "$work/contents"
  while read -r mode_owner path; do
    grep -Eq "^$mode_owner .* \\.$path( |$)" "$work/contents" || fail "missing or wrong: $mode_owner $path"
  done <<'LIST'
-rwxr-xr-x.root/root /opt/parlix/parlix
-rw-r--r--.root/root /lib/systemd/system/parlix.service
-rw-r--r--.root/root /usr/share/man/man1/parlix.1.gz
-rw-r--r--.root/root /usr/share/doc/parlix/copyright
-rw-r--r--.root/root /usr/share/doc/parlix/changelog.gz
-rw-r--r--.root/root /etc/parlix/chat.css
lrwxrwxrwx.root/root /opt/parlix/chat.css -> /etc/parlix/chat.css
LIST
  # Shipping either would overwrite the operator's port or the host's link
  # at every upgrade.
  for kept in config.ini include.vhp; do
    ! grep -q "/opt/parlix/$kept" "$work/contents" || fail "the package ships $kept"
  done
  # The sheet in /etc holds the built-in rules (the sample changes nothing
  # until it is edited).
  tr -d '\r' <"$source_dir/src/content/templates/119.txt" >"$work/builtin.css"
  grep -qF -f "$work/builtin.css" "$work/root/etc/parlix/chat.css" || fail "chat.css differs from the built-in sheet"
  for rule in '.C15 {background-color:#008080;}' 'a:visited {color:blue;text-decoration: underline}'; do
    grep -qxF "$rule" "$work/root/etc/parlix/chat.css" || fail "chat.css lacks $rule"
  done

  need lintian
  echo "== lintian"
  # Every tag, the overridden ones too, for the record; the verdict comes
  # from a run without overrides shown, since showing them makes overridden
  # errors count.
  lintian --display-info --show-overrides "$deb" 2>&1 | grep -v 'running with root privileges' || true
  status=0
  lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1 || status=$?
  [ $status -eq 0 ] && ! grep -q '^E: ' "$work/lintian.txt" || { cat "$work/lintian.txt" >&2; fail "lintian reports errors"; }
  ;;
unit)
  need systemd-analyze
  # verify wants ExecStart to exist and the manual page the unit names to
  # open, so the packaged unit is checked against the unpacked package. It
  # exits 0 after most complaints (unknown keys, bad values), so any output
  # is a failure.
  sed "s|/opt/parlix|$work/root/opt/parlix|g" "$work/root/lib/systemd/system/parlix.service" >"$work/parlix.service"
  out=$(MANPATH="$work/root/usr/share/man" systemd-analyze verify "$work/parlix.service" 2>&1) ||
    { echo "$out" >&2; fail "systemd-analyze verify"; }
  [ -z "$out" ] || { echo "$out" >&2; fail "systemd-analyze verify complained"; }
  unit=$work/root/lib/systemd/system/parlix.service
  for line in 'User=parlix' 'ExecStart=/opt/parlix/parlix' 'WorkingDirectory=/opt/parlix' \
      'AmbientCapabilities=CAP_NET_BIND_SERVICE' 'Restart=on-failure' 'KillSignal=SIGTERM' \
      'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ReadWritePaths=/opt/parlix' 'ProtectHome=yes' \
      'PrivateTmp=yes'; do
    grep -qx "$line" "$unit" || fail "the unit lacks $line"
  done
  grep -Eq '^After=.*\.service' "$unit" && grep -Eq '^Wants=.*\.service' "$unit" || fail "the unit names no host unit"
  echo "unit verified"
  ;;
manual)
  need groff
  need man
  # Every groff warning counts, in the page as shipped.
  out=$(zcat "$work/root/usr/share/man/man1/parlix.1.gz" | groff -ww -man -z 2>&1) || fail "groff"
  [ -z "$out" ] || { echo "$out" >&2; fail "groff warnings"; }
  page=$(MANWIDTH=80 man -l --warnings=w "$work/root/usr/share/man/man1/parlix.1.gz" 2>"$work/man.err") || fail "man -l"
  [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man -l warnings"; }
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES 'EXIT STATUS' 'SEE ALSO'; do
    grep -qx "$section" <<<"$page" || fail "no section $section"
  done
  for word in --pause-ms --help --version /About /Config config.ini include.vhp chat.css; do
    grep -qF -- "$word" <<<"$page" || fail "the page does not mention $word"
  done
  echo "manual page renders cleanly"
  ;;
lifecycle)
  [ "$(id -u)" -eq 0 ] || { echo "skipped: installing a package needs root" >&2; exit 77; }
  if dpkg-query -W -f='${Status}' parlix 2>/dev/null | grep -q installed; then
    echo "skipped: parlix is installed here, and this check would purge it" >&2
    exit 77
  fi
  need setpriv
  dir=/opt/parlix
  if [ -e "$dir" ] || [ -e /etc/parlix ]; then
    echo "skipped: $dir or /etc/parlix exists here, and this check would remove it" >&2
    exit 77
  fi
  had_user=no
  getent passwd parlix >/dev/null && had_user=yes
  host_pid=""
  cleanup_lifecycle() {
    [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
    dpkg -P parlix >/dev/null 2>&1 || true
    rm -rf "$dir" /etc/parlix  # neither was there before
    [ $had_user = yes ] || userdel parlix 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup_lifecycle EXIT
  as_parlix() { setpriv --reuid parlix --regid parlix --init-groups "$@"; }
  # Sends one request and prints the whole answer.
  fetch() {
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    printf 'GET %s HTTP/1.0\r\n\r\n' "$2" >&3
    cat <&3
    exec 3<&-
  }

  dpkg -i "$deb" </dev/null >/dev/null || fail "dpkg -i"
  uid=$(getent passwd parlix | cut -d: -f3) || fail "no user parlix after install"
  [ "$uid" -lt 1000 ] || fail "parlix is no system user (uid $uid)"
  [ "$(stat -c %U "$dir")" = parlix ] || fail "$dir belongs to $(stat -c %U "$dir")"

  # The port, set the way the README tells, while the host runs.
  mkdir "$work/host"
  cp "$build/Varnholt" "$work/host/Varnholt"
  "$work/host/Varnholt" </dev/null >/dev/null 2>&1 &
  host_pid=$!
  # The host counts once its process has its name.
  for _ in $(seq 500); do
    [ "$(cat "/proc/$host_pid/comm" 2>/dev/null)" = Varnholt ] && break
    sleep 0.01
  done
  port=$((20000 + RANDOM % 10000))
  echo "$port" | as_parlix "$dir/parlix" /Config >/dev/null || fail "/Config as parlix"
  [ "$(cat "$dir/config.ini")" = "$(printf 'PortNum=%s\r' "$port")" ] || fail "config.ini: $(cat -A "$dir/config.ini")"
  echo '.Edited {}' >>/etc/parlix/chat.css

  # The server as the unit runs it: as parlix, in the folder. It writes the
  # include file and serves the sheet from /etc.
  (cd "$dir" && exec setpriv --reuid parlix --regid parlix --init-groups "$dir/parlix" </dev/null >/dev/null 2>&1) &
  server_pid=$!
  answer=""
  for _ in $(seq 100); do
    answer=$(fetch "$port" /chat.css 2>/dev/null) && [ -n "$answer" ] && break
    sleep 0.05
  done
  kill "$server_pid"
  wait "$server_pid" || fail "the server ended with status $?"
  grep -q '^\.Edited {}' <<<"$answer" || fail "the served sheet is not /etc/parlix/chat.css: ${answer:0:200}"
  [ "$(stat -c %U "$dir/include.vhp")" = parlix ] || fail "include.vhp not written by parlix"
  grep -qF ":$port\";" "$dir/include.vhp" || fail "include.vhp lacks the port"

  # An upgrade keeps the port and the edited sheet, without asking.
  dpkg -i "$deb" </dev/null >/dev/null || fail "dpkg -i over the installed package"
  grep -q "PortNum=$port" "$dir/config.ini" || fail "the upgrade lost config.ini"
  grep -q '^\.Edited {}' /etc/parlix/chat.css || fail "the upgrade lost the edited chat.css"
  [ "$(stat -c %U "$dir/config.ini")" = parlix ] || fail "config.ini changed owner"

  # dpkg says it leaves the folder, which still holds config.ini: expected.
  dpkg -r parlix </dev/null >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "dpkg -r"; }
  [ -f "$dir/config.ini" ] && [ -f /etc/parlix/chat.css ] || fail "remove took the settings"
  [ ! -e "$dir/parlix" ] || fail "remove left the program"

  touch "$dir/logo.gif"
  dpkg -P parlix </dev/null >/dev/null || fail "dpkg -P"
  [ ! -e "$dir/config.ini" ] && [ ! -e "$dir/include.vhp" ] || fail "purge left config.ini or include.vhp"
  [ ! -e /etc/parlix ] || fail "purge left /etc/parlix"
  [ -f "$dir/logo.gif" ] || fail "purge took a file the operator put there"
  getent passwd parlix >/dev/null || fail "purge removed the user"
  echo "installed, configured, served, upgraded, removed and purged"
  ;;
*)
  fail "unknown check $mode"
  ;;
esac
