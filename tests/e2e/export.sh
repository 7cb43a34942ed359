#!/usr/bin/env bash
# quentar-export feeding the real monitoring chain: the file it publishes
# is read by prometheus-node-exporter's textfile collector, started on the
# loopback at a free port, and its page, fetched with curl, shows every
# series with the right value; promtool accepts the file, the example
# alerting rules in contrib/, and finds that those rules fire when and only
# when they should. A missing tool skips the script (exit status 77) and
# says which.
set -euo pipefail
: "${QUENTAR_BIN:?}" "${QUENTAR_EXPORT_BIN:?}" "${QUENTAR_SOURCE_DIR:?}"
export LC_ALL=C.UTF-8 TZ=UTC0
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
exporter=$(command -v prometheus-node-exporter) ||
    skip "prometheus-node-exporter is not installed (Debian package prometheus-node-exporter)"
command -v promtool >/dev/null || skip "promtool is not installed (Debian package prometheus)"
command -v curl >/dev/null || skip "curl is not installed (Debian package curl)"

work=$(mktemp -d)
pid=
source "$(dirname "$0")/lib/cleanup.sh"
at_exit '[[ -z $pid ]] || { kill "$pid"; wait "$pid"; }'

source "$(dirname "$0")/lib/table.sh"
# A table of known values: three dated columns (2027-01-02, 2027-01-01,
# 2026-12-31) and records with a size, each marker and a name in code page
# 437 with a quote ("caf" e-acute "), as another machine's file may hold it.
mkdir -p "$work/known" "$work/measured/photos" "$work/textfile"
{
    le16 4; zeros 8; printf '\002'; zeros 2
    le16 127; printf '\002\001'; le16 127; printf '\001\001'; le16 126; printf '\037\014'; zeros 12
    record photos 12 8 4
    record vm -3 100 100
    record broken -2 5 5
    record 'caf\202"' 1 -1 -1
} >"$work/known/DIRSIZE.DAT"
[[ $(stat -c %s "$work/known/DIRSIZE.DAT") -eq $((37 * 5)) ]] || fail "the known table is not 5 slots long"

# The README's nightly pair: measure and save, then export.
: >"$work/measured/photos/empty.txt"
(cd "$work/measured" && "$QUENTAR_BIN" /U /S) || fail "quentar /U /S failed"
prom="$work/textfile/quentar.prom"
"$QUENTAR_EXPORT_BIN" -o "$prom" "$work/known" "$work/measured" || fail "quentar-export failed"
[[ $(stat -c %a "$prom") == 644 ]] || fail "the published file's mode is $(stat -c %a "$prom")"
promtool check metrics <"$prom" >"$work/check.log" 2>&1 || { cat "$work/check.log" >&2; fail "promtool check metrics failed"; }
[[ ! -s "$work/check.log" ]] || { cat "$work/check.log" >&2; fail "promtool check metrics objects to the file"; }

# The node exporter on the loopback: a random free port, another one when
# that is taken meanwhile.
for attempt in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    "$exporter" --web.listen-address="127.0.0.1:$port" --collector.disable-defaults --collector.textfile \
        --collector.textfile.directory="$work/textfile" >"$work/exporter.log" 2>&1 &
    pid=$!
    up=
    for _ in $(seq 1 300); do
        if curl -sf "http://127.0.0.1:$port/metrics" >"$work/page" 2>/dev/null; then up=1; break; fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    [[ -n $up ]] && break
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
    grep -q 'address already in use' "$work/exporter.log" || { cat "$work/exporter.log" >&2; fail "the node exporter did not start"; }
done
[[ -n $pid ]] || fail "no free port for the node exporter"
echo "export: node exporter on 127.0.0.1:$port"

# The value of the one series of the page with exactly these labels (the
# exporter writes them sorted by name).
value() {
    # Through the environment: awk -v would take the backslashes as escapes.
    SERIES="$1" awk 'index($0, ENVIRON["SERIES"] " ") == 1 { print $2; found = 1 } END { exit !found }' "$work/page" ||
        fail "the page has no series $1"
}
expect() {  # SERIES VALUE
    local got
    got=$(value "$1")
    awk -v a="$got" -v b="$2" 'BEGIN { exit !(a + 0 == b + 0) }' || fail "$1 is $got, not $2"
}
k="$work/known"
expect 'node_textfile_scrape_error' 0
expect "quentar_directory_size_bytes{name=\"photos\",path=\"$k\"}" 12288
expect "quentar_directory_change_bytes{name=\"photos\",path=\"$k\"}" 4096
expect "quentar_directory_state{name=\"photos\",path=\"$k\",state=\"size\"}" 1
expect "quentar_directory_state{name=\"vm\",path=\"$k\",state=\"overflow\"}" 1
expect "quentar_directory_state{name=\"vm\",path=\"$k\",state=\"size\"}" 0
expect "quentar_directory_state{name=\"broken\",path=\"$k\",state=\"error\"}" 1
expect "quentar_directory_size_bytes{name=\"café\\\"\",path=\"$k\"}" 1024
expect "quentar_measurement_timestamp_seconds{column=\"0\",path=\"$k\"}" 1798848000
expect "quentar_measurement_timestamp_seconds{column=\"2\",path=\"$k\"}" 1798675200
! grep -q "quentar_directory_size_bytes{name=\"vm\"" "$work/page" || fail "OVERFLOW is shown as a size"
! grep -q "quentar_directory_change_bytes{name=\"caf" "$work/page" || fail "a change is shown against N/A"
# The measured directory: one empty file is one cluster.
cluster=$(stat -f -c %S "$work/measured")
expect "quentar_directory_size_bytes{name=\"photos\",path=\"$work/measured\"}" $((cluster / 1024 * 1024))

# The example rules: accepted, and firing exactly where they should.
promtool check rules "$QUENTAR_SOURCE_DIR/contrib/quentar-alerts.yml" >"$work/rules.log" 2>&1 ||
    { cat "$work/rules.log" >&2; fail "promtool check rules rejects contrib/quentar-alerts.yml"; }
cat >"$work/rules-test.yml" <<TEST
rule_files:
  - $QUENTAR_SOURCE_DIR/contrib/quentar-alerts.yml
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'quentar_directory_size_bytes{instance="m1",path="/srv",name="big"}'
        values: '2147483648x180'
      - series: 'quentar_directory_change_bytes{instance="m1",path="/srv",name="big"}'
        values: '1073741824x180'
      - series: 'quentar_directory_size_bytes{instance="m1",path="/srv",name="small"}'
        values: '2097152x180'
      - series: 'quentar_directory_change_bytes{instance="m1",path="/srv",name="small"}'
        values: '1048576x180'
      - series: 'quentar_directory_size_bytes{instance="m1",path="/srv",name="steady"}'
        values: '4294967296x180'
      - series: 'quentar_directory_change_bytes{instance="m1",path="/srv",name="steady"}'
        values: '0x180'
      - series: 'quentar_directory_state{instance="m1",path="/srv",name="broken",state="error"}'
        values: '1x180'
      - series: 'quentar_directory_state{instance="m1",path="/srv",name="big",state="error"}'
        values: '0x180'
      - series: 'quentar_measurement_timestamp_seconds{instance="m1",path="/srv",column="0"}'
        values: '-200000x180'
      - series: 'quentar_measurement_timestamp_seconds{instance="m1",path="/fresh",column="0"}'
        values: '7000x180'
    alert_rule_test:
      - eval_time: 15m
        alertname: QuentarDirectoryGrewFast
        exp_alerts:
          - exp_labels: {severity: warning, instance: m1, path: /srv, name: big}
            exp_annotations:
              summary: "/srv/big on m1 grew by 100%"
              description: "The newest measurement of this directory is more than 20% above the one before."
      - eval_time: 15m
        alertname: QuentarMeasurementFailed
        exp_alerts:
          - exp_labels: {severity: warning, instance: m1, path: /srv, name: broken, state: error}
            exp_annotations:
              summary: "/srv/broken on m1 stands as ERROR"
              description: "quentar could not measure this directory at its last Update; run quentar /U there to see why."
      - eval_time: 2h
        alertname: QuentarNotUpdated
        exp_alerts:
          - exp_labels: {severity: info, instance: m1, path: /srv, column: "0"}
            exp_annotations:
              summary: "/srv on m1 was last measured 2d 9h 33m 20s ago"
TEST
promtool test rules "$work/rules-test.yml" >"$work/rules-test.log" 2>&1 ||
    { cat "$work/rules-test.log" >&2; fail "the example rules do not fire as they should"; }
echo "export: node exporter, promtool check metrics, check rules and test rules passed"
