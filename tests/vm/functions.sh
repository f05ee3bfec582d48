# shellcheck shell=dash  # busybox ash: local is there
# Stands in for OpenWrt's /lib/functions.sh in the lane: its UCI part, as
# OpenWrt defines it.  config_load evaluates what `uci export` prints (the
# stand-in /sbin/uci, tests/vm/uci), one config/option/list call a line;
# config_get reads what they stored, config_get_bool maps UCI's boolean
# words and gives the default for anything else.

append() {
  local var=$1 value=$2 sep=${3:- }
  eval "export -- \"$var=\${$var:+\${$var}\${value:+\$sep}}\$value\""
}

config_cb() { return 0; }
option_cb() { return 0; }
list_cb() { return 0; }
package() { return 0; }

config_set() { export "CONFIG_${1}_${2}=${3}"; }

config() {
  local cfgtype=$1 name=$2
  export CONFIG_NUM_SECTIONS=$((CONFIG_NUM_SECTIONS + 1))
  name=${name:-cfg$CONFIG_NUM_SECTIONS}
  append CONFIG_SECTIONS "$name"
  export CONFIG_SECTION="$name"
  config_set "$CONFIG_SECTION" TYPE "$cfgtype"
  [ -n "$NO_CALLBACK" ] || config_cb "$cfgtype" "$name"
}

option() {
  local varname=$1
  shift
  config_set "$CONFIG_SECTION" "$varname" "$*"
  [ -n "$NO_CALLBACK" ] || option_cb "$varname" "$*"
}

list() {
  local varname=$1 len
  shift
  eval "len=\${CONFIG_${CONFIG_SECTION}_${varname}_LENGTH:-0}"
  len=$((len + 1))
  config_set "$CONFIG_SECTION" "${varname}_ITEM$len" "$*"
  config_set "$CONFIG_SECTION" "${varname}_LENGTH" "$len"
  append "CONFIG_${CONFIG_SECTION}_${varname}" "$*" " "
  [ -n "$NO_CALLBACK" ] || list_cb "$varname" "$*"
}

config_load() {
  local data status
  export CONFIG_SECTIONS= CONFIG_NUM_SECTIONS=0 CONFIG_SECTION=
  data=$(/sbin/uci -S -n export "$1" 2>/dev/null)
  status=$?
  [ "$status" != 0 ] || [ -z "$data" ] || eval "$data"
  unset data
  ${CONFIG_SECTION:+config_cb}
  return "$status"
}

config_get() {
  case "$2${3:-$1}" in
    *[!A-Za-z0-9_]*) : ;;
    *)
      case $3 in
        "") eval echo "\"\${CONFIG_${1}_${2}:-\${4}}\"" ;;
        *) eval export -- "${1}=\${CONFIG_${2}_${3}:-\${4}}" ;;
      esac
      ;;
  esac
}

config_get_bool() {
  local _tmp
  config_get _tmp "$2" "$3" "$4"
  case $_tmp in
    1 | on | true | yes | enabled) _tmp=1 ;;
    0 | off | false | no | disabled) _tmp=0 ;;
    *) _tmp=$4 ;;
  esac
  export "$1=$_tmp"
}
