#!/usr/bin/env bash
# The Alertmanager example: amtool reads it, its templates render, and alerts reach the receiver
# the README promises (critical Sigwarden alerts page, the rest go by mail).
set -uo pipefail
cd "$(dirname "$0")/../../deploy/alertmanager"
failed=0 passed=0
check() {
  local what=$1; shift
  if out=$("$@" 2>&1); then passed=$((passed + 1)); else failed=$((failed + 1)); printf 'FAIL %s\n%s\n' "$what" "$out"; fi
}
check "check-config" amtool check-config alertmanager.yml
check "templates render" amtool template render --template.glob=sigwarden.tmpl \
  --template.text='{{ template "sigwarden.subject" . }}{{ template "sigwarden.text" . }}'
while read -r receiver labels; do
  # shellcheck disable=SC2086
  check "$labels -> $receiver" amtool config routes test --config.file=alertmanager.yml \
    --verify.receivers="$receiver" $labels
done <<'CASES'
noc-pager severity=critical alertname=SigwardenStreamDown
noc-pager severity=critical alertname=SigwardenAgentDown
noc-mail severity=warning alertname=SigwardenStreamDegraded
noc-mail severity=critical alertname=NodeDown
CASES
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
