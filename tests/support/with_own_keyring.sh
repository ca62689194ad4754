#!/bin/sh
# Runs a program with a Secret Service of its own, so that the program's real credential entries
# never meet those of other tests: a private D-Bus session bus with a keyring daemon unlocked by a
# test password, all below the folder $OWN_KEYRING_DIR. Everything ends with the program.
#
#   OWN_KEYRING_DIR=DIR OWN_KEYRING_SERVICE=S OWN_KEYRING_USER=U [OWN_KEYRING_SECRET=TEXT] \
#     [OWN_KEYRING_USER2=U2 OWN_KEYRING_SECRET2=TEXT2] with_own_keyring.sh PROGRAM ARGS...
#
# The secret, when given, is stored under service S and user U (and the second one under user U2)
# before the program starts, as the program stores it (with the generic schema's name among its
# attributes). The address of the
# private bus is written to DIR/bus (for the test to look into the keyring) and then the
# program's process id to DIR/pid (for the test to signal it).
set -eu
dir=$OWN_KEYRING_DIR

if [ -z "${OWN_KEYRING_INNER:-}" ]; then
  export OWN_KEYRING_INNER=1
  mkdir -p "$dir/run" "$dir/data"
  chmod 700 "$dir/run"
  export XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/data"
  exec dbus-run-session -- "$0" "$@"
fi

eval "$(printf 'plomix-test\n' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
export GNOME_KEYRING_CONTROL
# The daemon claims its bus name a moment after it has started; a client that came first would
# have a second, locked daemon started for it by D-Bus activation.
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
  grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 500 ]; then
    echo "with_own_keyring.sh: the keyring daemon did not start" >&2
    exit 1
  fi
  sleep 0.01
done
# store USER SECRET: the secret under service S and user USER.
store() {
  printf %s "$2" |
    secret-tool store --label="$1.$OWN_KEYRING_SERVICE" \
      xdg:schema org.freedesktop.Secret.Generic \
      service "$OWN_KEYRING_SERVICE" username "$1"
}
if [ -n "${OWN_KEYRING_SECRET+x}" ]; then
  store "$OWN_KEYRING_USER" "$OWN_KEYRING_SECRET"
  unset OWN_KEYRING_SECRET
fi
if [ -n "${OWN_KEYRING_USER2:-}" ]; then
  store "$OWN_KEYRING_USER2" "$OWN_KEYRING_SECRET2"
  unset OWN_KEYRING_SECRET2
fi

printf %s "$DBUS_SESSION_BUS_ADDRESS" >"$dir/bus"
"$@" &
child=$!
echo "$child" >"$dir/pid.tmp"
mv "$dir/pid.tmp" "$dir/pid"
status=0
wait "$child" || status=$?
exit "$status"
