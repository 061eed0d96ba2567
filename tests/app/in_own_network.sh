#!/bin/sh
# Runs a test in a network namespace of its own (loopback only), so that it can listen on a fixed port (the web
# development server's 5180) that a developer's running server may hold. Without namespaces it runs as it is.
export HV_OWN_NETWORK=1
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
