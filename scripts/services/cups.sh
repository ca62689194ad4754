# A private CUPS scheduler with recording printers, for the tests and the benchmarks.
# Sourced by scripts/test-env, which provides $root, $PLOMIX_TEST_ROOT and the `pids` array of what
# to stop at the end. Everything lives in $PLOMIX_TEST_ROOT/cups; the scheduler listens only on its
# own socket there, and the machine's own CUPS, its configuration and its queues are never touched.
#
# Queues (all reach printers of tests/fakes/recording_printer.py, which store every job they
# receive as one file in $PLOMIX_TEST_PRINTER_SPOOL/<queue>/):
#   plomix-rec-1..4     raw queues: a job's document arrives untouched, whatever its format
#   plomix-quota-1..2   raw queues with a quota of one job per $PLOMIX_TEST_QUOTA_SECONDS seconds:
#                       the second job of a burst is refused by CUPS ("Quota limit reached.")
#   plomix-render       a queue with a PDF printer driver: CUPS's filters render a PDF document,
#                       raw data still passes untouched
#   plomix-inst         a raw queue with the instance plomix-inst/label (in the test lpoptions)
#   plomix-rejecting    a queue that refuses every job when it is submitted
# A printer that refuses or drops the connection would not do for the failure paths: CUPS accepts
# the job first and its socket backend retries later, so the program would never hear of it.

cups_root="$PLOMIX_TEST_ROOT/cups"
cups_jobs="$cups_root/jobs"
mkdir -p "$cups_root/etc" "$cups_root/spool/tmp" "$cups_root/cache" "$cups_root/state" \
  "$cups_root/log" "$cups_root/client" "$cups_jobs"

if [ ! -x /usr/lib/cups/backend/socket ]; then
  echo "test-env: the CUPS socket backend is missing; run scripts/setup (package cups)" >&2
  exit 1
fi

recording_queues=(plomix-rec-1 plomix-rec-2 plomix-rec-3 plomix-rec-4)
quota_queues=(plomix-quota-1 plomix-quota-2)
quota_seconds=3

if [ "$(id -u)" -eq 0 ]; then
  # cupsd will not run its backends as root: they run as lp, which must pass through the test
  # folder to read the spooled documents (listing it stays closed).
  chmod 0711 "$PLOMIX_TEST_ROOT"
  cups_run_as=$'User lp\nGroup lp\nSystemGroup root'
else
  cups_run_as="Group $(id -gn)"$'\n'"SystemGroup $(id -gn)"
fi

cat >"$cups_root/etc/cups-files.conf" <<EOF
$cups_run_as
ServerRoot $cups_root/etc
RequestRoot $cups_root/spool
TempDir $cups_root/spool/tmp
CacheDir $cups_root/cache
StateDir $cups_root/state
ErrorLog $cups_root/log/error_log
AccessLog $cups_root/log/access_log
PageLog $cups_root/log/page_log
Printcap $cups_root/printcap
CreateSelfSignedCerts no
FileDevice No
EOF

# Only the private socket is served, so every local client may do everything. Completed jobs
# stay known for 30 s (the quota counts them) but their documents are not kept.
cat >"$cups_root/etc/cupsd.conf" <<EOF
Listen $cups_root/cups.sock
LogLevel info
MaxLogSize 0
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
ErrorPolicy abort-job
PreserveJobHistory 30
PreserveJobFiles No
<Location />
  Order allow,deny
  Allow from all
</Location>
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF

# The scheduler and the admin tools by their full paths: /usr/sbin is not on every user's PATH.
/usr/sbin/cupsd -f -c "$cups_root/etc/cupsd.conf" -s "$cups_root/etc/cups-files.conf" \
  >"$cups_root/log/cupsd.out" 2>&1 &
cupsd_pid=$!
pids+=("$cupsd_pid")

/usr/bin/python3 "$root/tests/fakes/recording_printer.py" --spool "$cups_jobs" \
  --ports-file "$cups_root/ports" "${recording_queues[@]}" "${quota_queues[@]}" \
  plomix-render plomix-inst >"$cups_root/log/recording_printer.out" 2>&1 &
printer_pid=$!
pids+=("$printer_pid")

export CUPS_SERVER="$cups_root/cups.sock"
# Keeps the machine's client.conf and lpoptions out; the tests' own lpoptions live here.
export CUPS_SERVERROOT="$cups_root/client"

cups_ready() {
  [ -s "$cups_root/ports" ] && lpstat -r 2>/dev/null | grep -qx 'scheduler is running'
}
for _ in $(seq 500); do
  cups_ready && break
  if ! kill -0 "$cupsd_pid" 2>/dev/null || ! kill -0 "$printer_pid" 2>/dev/null; then
    break
  fi
  sleep 0.02
done
if ! cups_ready; then
  echo "test-env: the CUPS scheduler or the recording printer did not start:" >&2
  cat "$cups_root/log/cupsd.out" "$cups_root/log/error_log" \
    "$cups_root/log/recording_printer.out" >&2 2>/dev/null || true
  exit 1
fi

declare -A printer_ports
while read -r name port; do
  printer_ports[$name]=$port
done <"$cups_root/ports"

# lpadmin warns that raw queues and drivers are deprecated; both still work in CUPS 2.4.
add_queue() {
  local name=$1 port=$2
  shift 2
  # snmp=false: the socket backend would otherwise spend seconds asking for supply levels.
  /usr/sbin/lpadmin -p "$name" -E -v "socket://127.0.0.1:$port/?snmp=false" "$@" \
    2>>"$cups_root/log/lpadmin.out"
}
for name in "${recording_queues[@]}" plomix-inst; do
  add_queue "$name" "${printer_ports[$name]}" -m raw
done
for name in "${quota_queues[@]}"; do
  add_queue "$name" "${printer_ports[$name]}" -m raw \
    -o job-quota-period="$quota_seconds" -o job-k-limit=1
done
add_queue plomix-render "${printer_ports[plomix-render]}" \
  -P /usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd
# Port 9 (discard) is never reached: the queue refuses jobs before any is made.
add_queue plomix-rejecting 9 -m raw
/usr/sbin/cupsreject -r "the test queue refuses every job" plomix-rejecting
# A default printer as users have one; a name that is not given must never fall back to it.
printf 'Dest plomix-inst/label job-priority=60\nDefault plomix-rec-4\n' >"$CUPS_SERVERROOT/lpoptions"

export PLOMIX_TEST_PRINTER_SPOOL="$cups_jobs"
export PLOMIX_TEST_PRINTER="${recording_queues[0]}"
export PLOMIX_TEST_PRINTERS="${recording_queues[*]}"
export PLOMIX_TEST_QUOTA_PRINTERS="${quota_queues[*]}"
export PLOMIX_TEST_QUOTA_SECONDS="$quota_seconds"
export PLOMIX_TEST_RENDER_PRINTER=plomix-render
export PLOMIX_TEST_INSTANCE_PRINTER=plomix-inst/label
export PLOMIX_TEST_FAILING_PRINTER=plomix-rejecting
unset cups_root cups_jobs cups_run_as cupsd_pid printer_pid name port printer_ports
