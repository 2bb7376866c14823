#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks one
# side of it. Exit 77 (CTest: skipped) when the tool a check needs is missing;
# scripts/test.sh installs them all.
#
#   check_package.sh deb|unit|manual|lifecycle BUILD_DIR SOURCE_DIR
#
# "lifecycle" installs, upgrades, removes and purges the package on this
# machine, so it runs only as root and only where parlix is not installed.
# It upgrades from a 1.10 package assembled here from this package's files
# and the 1.10 maintainer scripts as released (tests/package/release-1.10):
# the scripts and the file list are what an upgrade starts from.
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
  mkdir "$work/control"
  dpkg-deb --control "$deb" "$work/control"
  for script in preinst postinst prerm postrm; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - "./$script" | grep -q '^-rwxr-xr-x' ||
      fail "control script $script missing or not executable"
    # The scripts run as root in places the service user can write to: an
    # owner is never changed through a link, nor a whole tree at once.
    if grep -nE '(^|[;&|[:space:]])chown[[:space:]]' "$work/control/$script" | grep -vE 'chown -h [^-]'; then
      fail "$script has a chown that follows links"
    fi
    ! grep -nE '(chown|chmod|chgrp)[[:space:]]+(-[a-zA-Z]*R|--recursive)' "$work/control/$script" ||
      fail "$script changes owners or modes recursively"
  done
  # The sheet and the nginx snippets are the operator's to edit, and the
  # snippets stay on a remove, since nginx's own files include them.
  for conffile in /etc/parlix/chat.css /etc/nginx/snippets/parlix-server.conf \
      /etc/nginx/snippets/parlix-location.conf; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | grep -qx "$conffile" ||
      fail "$conffile is not a conffile"
  done
  # The long description as written: every sentence whole (a semicolon in
  # CMake's text once cut one short).
  field Description >"$work/description"
  for sentence in "parlix after the host's unit. That user writes only to /var/lib/parlix." \
      "All state lives in memory."; do
    tr '\n' ' ' <"$work/description" | tr -s ' ' | grep -qF "$sentence" ||
      { cat "$work/description" >&2; fail "the description lacks: $sentence"; }
  done

  echo "== dpkg-deb --contents"
  dpkg-deb --contents "$deb" | tee "$work/contents"
  while read -r mode_owner path; do
    grep -Eq "^$mode_owner .* \\.$path( |$)" "$work/contents" || fail "missing or wrong: $mode_owner $path"
  done <<'LIST'
drwxr-xr-x.root/root /opt/parlix/
-rwxr-xr-x.root/root /opt/parlix/parlix
-rw-r--r--.root/root /lib/systemd/system/parlix.service
-rw-r--r--.root/root /usr/share/man/man1/parlix.1.gz
-rw-r--r--.root/root /usr/share/doc/parlix/copyright
-rw-r--r--.root/root /usr/share/doc/parlix/changelog.gz
-rw-r--r--.root/root /usr/share/doc/parlix/examples/parlix-alerts.yml
-rw-r--r--.root/root /etc/parlix/chat.css
-rw-r--r--.root/root /etc/nginx/snippets/parlix-server.conf
-rw-r--r--.root/root /etc/nginx/snippets/parlix-location.conf
-rw-r--r--.root/root /usr/share/parlix/nginx/parlix.conf
lrwxrwxrwx.root/root /opt/parlix/chat.css -> /etc/parlix/chat.css
lrwxrwxrwx.root/root /opt/parlix/config.ini -> /etc/parlix/config.ini
lrwxrwxrwx.root/root /opt/parlix/include.vhp -> /var/lib/parlix/include.vhp
LIST
  # The folder holds the program and links, nothing else: whatever changes
  # at run time lives elsewhere. Shipping the settings themselves would
  # overwrite the operator's port at every upgrade.
  if grep -E ' \./opt/parlix/.' "$work/contents" | grep -v '^l' | grep -vE ' \./opt/parlix/parlix$'; then
    fail "the folder holds more than the program and links"
  fi
  ! grep -qE ' \./(etc/parlix/config\.ini|var/lib/parlix)' "$work/contents" || fail "the package ships the settings or the state folder"
  # The snippet's old place only includes the two, so an old include keeps
  # working through the upgrade with both parts.
  [ "$(grep -v '^#' "$work/root/usr/share/parlix/nginx/parlix.conf")" = "include /etc/nginx/snippets/parlix-server.conf;
include /etc/nginx/snippets/parlix-location.conf;" ] || fail "the old snippet path does not include the two snippets"
  # The sheet in /etc holds the built-in rules (the sample changes nothing
  # until it is edited).
  tr -d '\r' <"$source_dir/src/content/templates/119.txt" >"$work/builtin.css"
  grep -qF -f "$work/builtin.css" "$work/root/etc/parlix/chat.css" || fail "chat.css differs from the built-in sheet"
  for rule in '.C15 {background-color:#008080;}' 'a:visited {color:blue;text-decoration: underline}'; do
    grep -qxF "$rule" "$work/root/etc/parlix/chat.css" || fail "chat.css lacks $rule"
  done

  # Compiled and linked with the flags Debian's own package builds get
  # (every hardening feature asked for), -O and -g left to the build type.
  if command -v dpkg-buildflags >/dev/null && command -v ninja >/dev/null && [ -f "$build/build.ninja" ]; then
    commands=$(ninja -C "$build" -t commands parlix)
    compile=$(grep -m1 -- ' -c [^ ]*src/startup/main\.cc$' <<<"$commands") || fail "no compile command for main.cc"
    link=$(grep -m1 -- ' -o parlix ' <<<"$commands") || fail "no link command for parlix"
    options=${DEB_BUILD_MAINT_OPTIONS-hardening=+all}
    for kind in CPPFLAGS CXXFLAGS LDFLAGS; do
      for flag in $(cd "$source_dir" && DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get $kind); do
        case $flag in -O* | -g) continue ;; esac
        command=$compile
        [ $kind = LDFLAGS ] && command=$link
        grep -qF -- " $flag " <<<"$command " || fail "built without dpkg-buildflags' $kind $flag: $command"
      done
    done
  else
    echo "note: no dpkg-buildflags, ninja or Ninja build: the build's flags are not checked" >&2
  fi

  # The example alerts, as shipped: rules Prometheus takes, that fire on
  # what they are about and stay quiet otherwise.
  cmp -s "$source_dir/deploy/prometheus/parlix-alerts.yml" "$work/root/usr/share/doc/parlix/examples/parlix-alerts.yml" ||
    fail "the packaged alert rules are not deploy/prometheus/parlix-alerts.yml"
  if command -v promtool >/dev/null; then
    echo "== promtool"
    promtool check rules "$work/root/usr/share/doc/parlix/examples/parlix-alerts.yml" || fail "promtool check rules"
    promtool test rules "$source_dir/tests/package/parlix_alerts_test.yml" || fail "promtool test rules"
  else
    echo "note: promtool is not installed: the alert rules are not checked" >&2
  fi

  need lintian
  echo "== lintian"
  # Every tag, the overridden ones too, for the record; the verdict comes
  # from a run without overrides shown, since showing them makes overridden
  # errors count.
  lintian --display-info --show-overrides "$deb" 2>&1 | grep -v 'running with root privileges' || true
  status=0
  lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1 || status=$?
  [ $status -eq 0 ] && ! grep -q '^E: ' "$work/lintian.txt" || { cat "$work/lintian.txt" >&2; fail "lintian reports errors"; }
  # Built as Debian builds daemons: not even a pedantic look finds a
  # hardening flag missing (bindnow, fortify, relro, PIE, stack protector).
  lintian --pedantic --display-info --fail-on none "$deb" >"$work/lintian-pedantic.txt" 2>&1 ||
    { cat "$work/lintian-pedantic.txt" >&2; fail "lintian --pedantic"; }
  if grep -E '^[A-Z]: parlix.*hardening-' "$work/lintian-pedantic.txt"; then
    fail "lintian finds the program built without hardening"
  fi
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

  # The sandbox, as systemd rates it: 2.0 at most (systemd-analyze's
  # threshold counts tenths).
  mkdir "$work/unit"
  cp "$unit" "$work/unit/parlix.service"
  status=0
  systemd-analyze security --offline=true --threshold=20 "$work/unit/parlix.service" >"$work/security.txt" 2>&1 || status=$?
  cat "$work/security.txt"
  grep -q 'Overall exposure level for parlix.service' "$work/security.txt" || fail "systemd-analyze security gave no rating"
  [ $status -eq 0 ] || fail "the unit's exposure is over 2.0"

  # What the server and the package rely on. The unit runs the packaged
  # program as parlix, checks config.ini first, and has systemd make the
  # state folder that the folder's include.vhp links to; the program folder
  # stays read-only to it.
  for line in 'User=parlix' 'Type=notify' 'ExecStart=/opt/parlix/parlix' \
      'ExecReload=/bin/kill -HUP $MAINPID' \
      'WorkingDirectory=/opt/parlix' 'StateDirectory=parlix' 'AmbientCapabilities=CAP_NET_BIND_SERVICE' \
      'KillSignal=SIGTERM' 'ProtectSystem=strict'; do
    grep -qxF "$line" "$unit" || fail "the unit lacks $line"
  done
  [ "$(readlink "$work/root/opt/parlix/include.vhp")" = /var/lib/parlix/include.vhp ] ||
    fail "include.vhp links elsewhere than the unit's state folder"
  ! grep -E '^(ReadWritePaths|ReadOnlyPaths|InaccessiblePaths)=.*/opt/parlix' "$unit" ||
    fail "the unit opens the program folder for writing (or hides it)"
  # A late host exits 75 until it runs: restarted, and never by a start
  # limit given up on.
  grep -qx 'Restart=on-failure' "$unit" && grep -qx 'StartLimitIntervalSec=0' "$unit" ||
    fail "the unit gives up on a host that comes late"
  ! grep -Eq '^RestartPreventExitStatus=.*\<75\>' "$unit" || fail "the unit does not retry without a host"
  # A config.ini the server cannot use fails the unit for good: the status
  # the packaged program gives for it under a service manager is one the
  # unit does not retry. Only the main process's status counts for that,
  # so no step before it may refuse the file instead.
  ! grep -Eq '^ExecStartPre=.*--check-config' "$unit" ||
    fail "a --check-config step before the server would be retried for ever"
  mkdir "$work/prog"
  cp "$work/root/opt/parlix/parlix" "$work/prog/parlix"
  printf 'PortNum=0\r\n' >"$work/prog/config.ini"
  status=0
  NOTIFY_SOCKET=@parlix-unit-check-$$ "$work/prog/parlix" </dev/null >"$work/refused.out" 2>"$work/refused.err" ||
    status=$?
  cat "$work/refused.err"
  prevented=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
  [ $status -ne 0 ] && grep -qw -- "$status" <<<"$prevented" ||
    fail "an unusable config.ini ends the server with $status, which the unit retries (it stops for: $prevented)"
  grep -q '^<3>.*config.ini holds values that cannot be used' "$work/refused.err" ||
    fail "the journal would not say what is wrong with config.ini"
  status=0
  "$work/prog/parlix" --check-config >/dev/null 2>&1 || status=$?
  grep -qw -- "$status" <<<"$prevented" || fail "--check-config refuses the file with $status, not $prevented"
  # Settings that would raise the rating but break the server: it must see
  # the host's process, and bind port 90 with a capability of the host's
  # user namespace.
  ! grep -Eq '^ProtectProc=(invisible|noaccess|ptraceable)' "$unit" || fail "the unit hides the host's process"
  ! grep -Eq '^(PrivateUsers|PrivateNetwork)=(yes|true|1)' "$unit" || fail "the unit cuts the server off the network or port 90"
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
  for word in --pause-ms --help --version /About /Config config.ini include.vhp chat.css \
      /etc/parlix/config.ini /var/lib/parlix /etc/nginx/snippets/parlix-server.conf \
      /etc/nginx/snippets/parlix-location.conf RestartPreventExitStatus; do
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
  need unshare
  dir=/opt/parlix
  state=/var/lib/parlix
  for path in "$dir" /etc/parlix "$state" /etc/nginx/snippets/parlix-server.conf \
      /etc/nginx/snippets/parlix-location.conf; do
    if [ -e "$path" ] || [ -L "$path" ]; then
      echo "skipped: $path exists here, and this check would remove it" >&2
      exit 77
    fi
  done
  had_user=no
  getent passwd parlix >/dev/null && had_user=yes
  # A server block an operator of 1.10 has, while the check runs.
  operator_site=/etc/nginx/sites-enabled/parlix-lifecycle-check
  [ ! -e "$operator_site" ] || { echo "skipped: $operator_site exists here" >&2; exit 77; }
  host_pid=""
  server_pid=""
  # The host runs as a user of its own, as the real one does; $work is
  # root's alone.
  host_dir=$(mktemp -d /tmp/parlix-host-XXXXXX)
  chmod 0755 "$host_dir"
  cleanup_lifecycle() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    [ -z "$host_pid" ] || kill "$host_pid" 2>/dev/null || true
    dpkg -P parlix >/dev/null 2>&1 || true
    dpkg --triggers-only -a >/dev/null 2>&1 || true
    rm -rf "$dir" /etc/parlix "$state"  # none was there before
    rm -f "$operator_site"
    [ $had_user = yes ] || userdel parlix 2>/dev/null || true
    rm -rf "$work" "$host_dir"
  }
  trap cleanup_lifecycle EXIT

  as_parlix() { setpriv --reuid parlix --regid parlix --init-groups "$@"; }
  # What the service user tries and must not manage.
  refused() {
    if as_parlix sh -c "$1" 2>/dev/null; then fail "the service user could: $1"; fi
  }
  owner_mode() { stat -c '%U:%G %a' "$1"; }
  # man-db's trigger would rebuild its index at each step, a quarter of a
  # minute on a busy machine: it runs once, at the end. Another dpkg or apt
  # on the machine holds the lock for a while; that is waited out.
  pkg() {
    local _
    for _ in $(seq 600); do
      dpkg --no-triggers "$@" </dev/null >"$work/dpkg.log" 2>&1 && return 0
      grep -q 'lock' "$work/dpkg.log" || break
      sleep 1
    done
    cat "$work/dpkg.log" >&2
    fail "dpkg $*"
  }
  # A port nothing listens on now, outside the kernel's range for outgoing
  # connections (ip_local_port_range), which other tests' clients take. The
  # C++ and JavaScript tests claim blocks of such ports (tests/fakes/
  # test_ports.h); this test runs alone, as root, so a probe is enough.
  free_port() {
    local low=32768 high=60999 first last port
    read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
    if [ $((low - 1 - 10000)) -ge $((65535 - high - 1)) ]; then
      first=10000 last=$((low - 1))
    else
      first=$((high + 1)) last=65535
    fi
    while :; do
      port=$((first + (RANDOM * 32768 + RANDOM) % (last - first + 1)))
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
    done
  }
  # Sends one request and prints the whole answer.
  fetch() {
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    printf 'GET %s HTTP/1.0\r\n\r\n' "$2" >&3
    cat <&3
    exec 3<&-
  }
  # Fetches once the server answers; fails as soon as the server has ended.
  fetch_served() {
    local answer _
    for _ in $(seq 1200); do
      answer=$(fetch "$1" "$2" 2>/dev/null) && [ -n "$answer" ] && { printf '%s\n' "$answer"; return 0; }
      kill -0 "$server_pid" 2>/dev/null || return 1
      sleep 0.05
    done
    return 1
  }
  # The server as the unit runs it: as parlix, in the folder, with the
  # unit's umask and state folder.
  start_server() {
    (cd "$dir" && umask 0022 && STATE_DIRECTORY=$state exec setpriv --reuid parlix --regid parlix \
      --init-groups "$dir/parlix" </dev/null >>"$work/server.log" 2>&1) &
    server_pid=$!
  }

  # After every install and upgrade: the program folder, the program and the
  # settings are root's and the package's; the service user owns its state
  # folder and nothing else of the package.
  check_layout() {
    local link
    [ "$(owner_mode "$dir")" = "root:root 755" ] || fail "$dir is $(owner_mode "$dir")"
    [ "$(owner_mode "$dir/parlix")" = "root:root 755" ] || fail "$dir/parlix is $(owner_mode "$dir/parlix")"
    cmp -s "$dir/parlix" "$work/root$dir/parlix" || fail "$dir/parlix is not the packaged program"
    for link in chat.css:/etc/parlix/chat.css config.ini:/etc/parlix/config.ini include.vhp:$state/include.vhp; do
      [ "$(readlink "$dir/${link%%:*}")" = "${link#*:}" ] || fail "$dir/${link%%:*} is no link to ${link#*:}"
    done
    [ "$(owner_mode /etc/parlix/config.ini)" = "root:root 644" ] ||
      fail "/etc/parlix/config.ini is $(owner_mode /etc/parlix/config.ini)"
    [ "$(owner_mode "$state")" = "parlix:parlix 755" ] || fail "$state is $(owner_mode "$state")"
    local loose
    loose=$(find "$dir" /etc/parlix -xdev \( -user parlix -o -group parlix -o \( ! -type l -perm /022 \) \) -print)
    [ -z "$loose" ] || fail "the service user can change: $loose"
  }

  # The 1.10 package: this package's files without the new links, and the
  # 1.10 maintainer scripts.
  old=$work/old
  mkdir "$old" "$work/control"
  cp -a "$work/root/." "$old/"
  rm "$old$dir/config.ini" "$old$dir/include.vhp"
  mkdir "$old/DEBIAN"
  dpkg-deb --control "$deb" "$work/control"
  sed 's/^Version: .*/Version: 1.10/' "$work/control/control" >"$old/DEBIAN/control"
  cp "$work/control/conffiles" "$old/DEBIAN/conffiles"
  for script in postinst prerm postrm; do
    install -m 0755 "$source_dir/tests/package/release-1.10/$script" "$old/DEBIAN/$script"
  done
  old_deb=$work/parlix_1.10.deb
  dpkg-deb --root-owner-group --build "$old" "$old_deb" >/dev/null

  echo "== a fresh install"
  pkg -i "$deb"
  uid=$(getent passwd parlix | cut -d: -f3) || fail "no user parlix after install"
  [ "$uid" -lt 1000 ] || fail "parlix is no system user (uid $uid)"
  check_layout
  [ ! -s /etc/parlix/config.ini ] || fail "a fresh config.ini is not empty"
  # setpriv works: the service user writes where it may...
  as_parlix sh -c ": >$state/probe" || fail "parlix cannot write to $state"
  # ...and nowhere in the program, the folder or the settings.
  refused ": >$dir/planted"
  refused "ln -s /etc/parlix/chat.css $dir/planted"
  refused "mv $dir/parlix $dir/parlix.old"
  refused ": >>$dir/parlix"
  refused "rm -f $dir/chat.css"
  refused ": >>/etc/parlix/config.ini"
  refused ": >>/etc/parlix/chat.css"
  pkg -P parlix
  for path in "$dir" /etc/parlix "$state"; do
    [ ! -e "$path" ] || fail "purge left $path"
  done

  echo "== links planted by the service user under 1.10, at the upgrade"
  pkg -i "$old_deb"
  [ "$(stat -c %U "$dir")" = parlix ] || fail "the 1.10 package did not give $dir to parlix"
  # A file of root's that the service user must not get.
  secret=$work/secret
  printf 'root only\n' >"$secret"
  chmod 0600 "$secret"
  check_secret() {
    [ "$(owner_mode "$secret")" = "root:root 600" ] || fail "$1 made $secret $(owner_mode "$secret")"
    [ "$(cat "$secret")" = "root only" ] || fail "$1 changed $secret"
  }
  as_parlix sh -c "cd $dir && ln -s $secret config.ini && ln -s $secret include.vhp &&
    ln -sfn $secret chat.css && mv parlix parlix.old && printf '#!/bin/sh\n' >parlix && chmod 0755 parlix" ||
    fail "the service user could not plant its links under 1.10"
  pkg -i "$deb"
  pkg -i "$deb"  # and reinstalled
  check_secret "the upgrade"
  check_layout
  [ ! -s /etc/parlix/config.ini ] || fail "the upgrade took the planted link's target as the settings"
  if grep -rqF 'root only' "$dir" /etc/parlix "$state"; then fail "the secret's text was copied"; fi
  # Under 1.11 the state folder is the service user's to fill.
  as_parlix sh -c "ln -s $secret $state/include.vhp && ln -s $secret $state/config.ini" ||
    fail "the service user could not plant its links in $state"
  pkg -i "$deb"
  check_secret "a reinstall"
  pkg -P parlix
  check_secret "the purge"
  [ ! -e "$state" ] || fail "purge left $state"
  rm -rf "$dir"  # the program the service user renamed

  echo "== an upgrade from 1.10 keeps the settings and the edited sheet"
  pkg -i "$old_deb"
  port=$(free_port)
  host_port=$(free_port)
  cp "$build/Varnholt" "$host_dir/Varnholt"
  setpriv --reuid 65534 --regid 65534 --clear-groups \
    "$host_dir/Varnholt" --port "$host_port" --include "$dir/include.vhp" </dev/null >/dev/null 2>&1 &
  host_pid=$!
  # The host counts once its process has its name.
  for _ in $(seq 500); do
    [ "$(cat "/proc/$host_pid/comm" 2>/dev/null)" = Varnholt ] && break
    sleep 0.01
  done
  # The settings as 1.10 made them: /Config as parlix, in the folder, and a
  # line an operator added.
  echo "$port" | as_parlix "$dir/parlix" /Config >/dev/null || fail "/Config as parlix under 1.10"
  printf 'MaxConnPerAddress=300\r\n' | as_parlix tee -a "$dir/config.ini" >/dev/null
  [ "$(stat -c %U "$dir/config.ini")" = parlix ] || fail "1.10's /Config did not write $dir/config.ini"
  cp "$dir/config.ini" "$work/config.ini.1.10"
  echo '.Edited {}' >>/etc/parlix/chat.css
  pkg -i "$deb"
  check_layout
  cmp -s "$work/config.ini.1.10" /etc/parlix/config.ini || fail "the upgrade did not move config.ini: $(cat -A /etc/parlix/config.ini)"
  [ ! -e "$dir/config.ini.dpkg-old" ] || fail "the upgrade set config.ini aside instead of moving it"
  grep -qx '\.Edited {}' /etc/parlix/chat.css || fail "the upgrade lost the edited chat.css"

  # What needs the server's side of the contract (the merged binary).
  full=no
  help=$("$dir/parlix" --help 2>&1) || fail "--help"
  grep -q -- '--check-config' <<<"$help" && full=yes
  [ $full = yes ] ||
    echo "note: this parlix has no --check-config yet: its check, SIGHUP and the exit without a host are left out" >&2
  if [ $full = yes ]; then
    as_parlix "$dir/parlix" --check-config >"$work/check.log" 2>&1 || { cat "$work/check.log" >&2; fail "--check-config as parlix"; }
    grep -qF "$port" "$work/check.log" || { cat "$work/check.log" >&2; fail "--check-config did not read the port through the link"; }
  fi

  start_server
  answer=$(fetch_served "$port" /chat.css) || { cat "$work/server.log" >&2; fail "the server did not answer"; }
  # The start line names the settings an operator edits, not the folder's link.
  grep -q "; config /etc/parlix/config.ini; include $state/include.vhp" "$work/server.log" ||
    { cat "$work/server.log" >&2; fail "the start line does not name /etc/parlix/config.ini"; }
  grep -q '^\.Edited {}' <<<"$answer" || fail "the served sheet is not /etc/parlix/chat.css: ${answer:0:200}"
  [ "$(owner_mode "$state/include.vhp")" = "parlix:parlix 644" ] || fail "include.vhp is $(owner_mode "$state/include.vhp")"
  grep -qF ":$port\";" "$state/include.vhp" || fail "include.vhp lacks the port"
  # The host, as its own user, reads it through the folder.
  answer=$(fetch "$host_port" /) || fail "the host did not answer"
  grep -qF ":$port\";" <<<"$answer" || fail "the host's page lacks the chat room's link: ${answer:0:300}"
  if [ $full = yes ]; then
    # The unit's reload: the server lives on and answers.
    kill -HUP "$server_pid"
    answer=$(fetch_served "$port" /chat.css) || { cat "$work/server.log" >&2; fail "SIGHUP ended the server"; }
  fi
  kill "$server_pid"
  status=0
  wait "$server_pid" || status=$?
  server_pid=""
  [ $status -eq 0 ] || { cat "$work/server.log" >&2; fail "the server ended with status $status"; }
  if [ $full = yes ]; then
    # No host in sight (a process namespace of its own): the unit's retry
    # status and a warning, instead of the About box.
    status=0
    STATE_DIRECTORY=$state NOTIFY_SOCKET=$work/notify unshare --pid --fork --mount-proc \
      setpriv --reuid parlix --regid parlix --init-groups "$dir/parlix" </dev/null >"$work/nohost.log" 2>&1 || status=$?
    [ $status -eq 75 ] || { cat "$work/nohost.log" >&2; fail "without a host the server ended with $status, not 75"; }
    grep -q '^<4>' "$work/nohost.log" || { cat "$work/nohost.log" >&2; fail "no warning without a host"; }
  fi

  # /Config, run by root, writes through the link; as parlix it cannot.
  port2=$(free_port)
  echo "$port2" | "$dir/parlix" /Config >/dev/null || fail "/Config as root"
  [ "$(readlink "$dir/config.ini")" = /etc/parlix/config.ini ] || fail "/Config replaced the link"
  grep -q "^PortNum=$port2" /etc/parlix/config.ini || fail "/Config did not write /etc/parlix/config.ini"
  [ "$(owner_mode /etc/parlix/config.ini)" = "root:root 644" ] || fail "/Config made config.ini $(owner_mode /etc/parlix/config.ini)"
  cp /etc/parlix/config.ini "$work/config.ini.1.11"
  if echo 1 | as_parlix "$dir/parlix" /Config >/dev/null 2>&1; then fail "/Config as parlix saved"; fi
  cmp -s "$work/config.ini.1.11" /etc/parlix/config.ini || fail "/Config as parlix changed the settings"

  echo "== a file of root's in the link's place"
  # An editor that renames a new file over the link (sed -i does) leaves a
  # plain file there, and the server has read it since. Newer than the
  # settings in /etc, it becomes them at the next install; the older ones
  # are kept beside.
  touch -d '1 hour ago' /etc/parlix/config.ini
  sed -i "s/^PortNum=.*/PortNum=$port/" "$dir/config.ini"
  [ -f "$dir/config.ini" ] && [ ! -L "$dir/config.ini" ] || fail "sed -i kept the link: no case to test"
  cp "$dir/config.ini" "$work/config.ini.edited"
  pkg -i "$deb"
  check_layout
  cmp -s "$work/config.ini.edited" /etc/parlix/config.ini ||
    fail "the install put back the older settings: $(cat -A /etc/parlix/config.ini)"
  cmp -s "$work/config.ini.1.11" /etc/parlix/config.ini.dpkg-old || fail "the older settings were not kept"
  [ ! -e "$dir/config.ini.dpkg-old" ] || fail "the newer file was set aside too"
  # Older than the settings in /etc: those stay, the file is set aside.
  printf 'PortNum=%s\r\n' "$port2" >"$work/stale.ini"
  touch -d '2 hours ago' "$work/stale.ini"
  mv -fT "$work/stale.ini" "$dir/config.ini"
  pkg -i "$deb"
  check_layout
  cmp -s "$work/config.ini.edited" /etc/parlix/config.ini || fail "an older file replaced the settings"
  grep -qx "PortNum=$port2"$'\r' "$dir/config.ini.dpkg-old" || fail "the older file was not set aside"
  cp /etc/parlix/config.ini "$work/config.ini.1.11"

  # An operator who added large_client_header_buffers by hand for 1.10 has
  # it twice in the server block once the snippet sets it: nginx refuses
  # the block at its next reload. The upgrade says so now, and where.
  if command -v nginx >/dev/null && [ -f /etc/nginx/nginx.conf ] && [ -d /etc/nginx/sites-enabled ] &&
      grep -q 'include /etc/nginx/sites-enabled/' /etc/nginx/nginx.conf && nginx -t >/dev/null 2>&1; then
    echo "== an upgrade over large_client_header_buffers added by hand"
    cat >"$operator_site" <<NGINX
server {
    listen 127.0.0.1:$(free_port);
    server_name parlix-lifecycle-check.invalid;
    include /etc/nginx/snippets/parlix-server.conf;
    large_client_header_buffers 4 64k;
}
NGINX
    ! nginx -t >/dev/null 2>&1 || fail "nginx takes large_client_header_buffers twice: no case to test"
    pkg -i "$deb"
    grep -q 'nginx -t fails' "$work/dpkg.log" && grep -q "$operator_site:5:" "$work/dpkg.log" ||
      { cat "$work/dpkg.log" >&2; fail "the upgrade did not name the line nginx now refuses"; }
    rm "$operator_site"
    pkg -i "$deb"
    ! grep -q 'nginx' "$work/dpkg.log" || { cat "$work/dpkg.log" >&2; fail "the upgrade warned of a sound nginx"; }
  else
    echo "note: no nginx with sites-enabled, or its configuration fails already: the upgrade's nginx check is left out" >&2
  fi

  # Reinstalled, removed, purged.
  pkg -i "$deb"
  check_layout
  cmp -s "$work/config.ini.1.11" /etc/parlix/config.ini || fail "the reinstall changed config.ini"
  grep -qx '\.Edited {}' /etc/parlix/chat.css || fail "the reinstall lost the edited chat.css"
  touch "$dir/logo.gif"  # an operator's picture
  pkg -r parlix
  [ ! -e "$dir/parlix" ] || fail "remove left the program"
  cmp -s "$work/config.ini.1.11" /etc/parlix/config.ini && grep -qx '\.Edited {}' /etc/parlix/chat.css ||
    fail "remove took the settings"
  # nginx's own configuration still includes the snippets: after a remove,
  # the server block of the README still passes nginx's test.
  if command -v nginx >/dev/null; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
      -out "$work/cert.pem" -days 2 -subj /CN=example.org >/dev/null 2>&1 || fail "openssl"
    mkdir "$work/nginx"
    cat >"$work/nginx/nginx.conf" <<NGINX
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
    upstream parlix {
        server 127.0.0.1:8090;
    }
    server {
        listen 127.0.0.1:8443 ssl http2;
        server_name example.org;
        ssl_certificate     $work/cert.pem;
        ssl_certificate_key $work/key.pem;
$(sed -n 's|^ *\(include /etc/nginx/snippets/[^ ]*;\)$|        \1|p' "$source_dir/README.md" | sort -u)
    }
}
NGINX
    grep -q 'include /etc/nginx/snippets/parlix-server.conf;' "$work/nginx/nginx.conf" &&
      grep -q 'include /etc/nginx/snippets/parlix-location.conf;' "$work/nginx/nginx.conf" ||
      { cat "$work/nginx/nginx.conf" >&2; fail "the README's server block does not include both snippets"; }
    nginx -t -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" >"$work/nginx/t.log" 2>&1 ||
      { cat "$work/nginx/t.log" >&2; fail "nginx -t after the package was removed"; }
    ! grep -q '\[warn\]\|\[emerg\]' "$work/nginx/t.log" || { cat "$work/nginx/t.log" >&2; fail "nginx -t warned"; }
  else
    echo "note: nginx is not installed: the snippets are only checked to stay" >&2
  fi
  for snippet in parlix-server.conf parlix-location.conf; do
    [ -f "/etc/nginx/snippets/$snippet" ] || fail "remove took /etc/nginx/snippets/$snippet"
  done
  pkg -P parlix
  for snippet in parlix-server.conf parlix-location.conf; do
    [ ! -e "/etc/nginx/snippets/$snippet" ] || fail "purge left /etc/nginx/snippets/$snippet"
  done
  [ ! -e /etc/parlix ] || fail "purge left /etc/parlix"
  [ ! -e "$state" ] || fail "purge left $state"
  [ -f "$dir/logo.gif" ] || fail "purge took a file the operator put there"
  getent passwd parlix >/dev/null || fail "purge removed the user"
  echo "installed fresh and over 1.10, attacked, configured, served, reinstalled, removed and purged"
  ;;
*)
  fail "unknown check $mode"
  ;;
esac
