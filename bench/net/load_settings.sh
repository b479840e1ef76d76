# The load scripts' settings, RATE, CONNECTIONS and DURATION from the
# environment, checked before anything starts so that a bad value costs no
# run, and never handed on unchecked. Sourced by run.sh and ping_vexad.sh
# with `script` set to their name and `whole_seconds` to 1 where DURATION
# goes to wrk, which takes whole seconds only.
rate=${RATE:-10000}
connections=${CONNECTIONS:-32}
duration=${DURATION:-10}

refuse() {
  echo "$script: $1 (see --help)" >&2
  exit 2
}
[[ $rate =~ ^[0-9]{1,8}(\.[0-9]{1,6})?$ ]] && awk -v v="$rate" 'BEGIN { exit !(v > 0 && v <= 10000000) }' \
  || refuse "RATE='$rate' is not a number above 0, up to 10000000"
[[ $connections =~ ^[0-9]{1,5}$ ]] && ((10#$connections >= 1 && 10#$connections <= 10000)) \
  || refuse "CONNECTIONS='$connections' is not a whole number from 1 to 10000"
if [ "${whole_seconds:-0}" = 1 ]; then
  [[ $duration =~ ^[0-9]{1,5}$ ]] && ((10#$duration >= 1 && 10#$duration <= 86400)) \
    || refuse "DURATION='$duration' is not a whole number of seconds from 1 to 86400"
else
  [[ $duration =~ ^[0-9]{1,5}(\.[0-9]{1,6})?$ ]] && awk -v v="$duration" 'BEGIN { exit !(v > 0 && v <= 86400) }' \
    || refuse "DURATION='$duration' is not a number of seconds above 0, up to 86400"
fi
