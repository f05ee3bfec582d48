#!/bin/sh
# shellcheck shell=dash  # busybox ash: local is there
# mediapull's checks on a real kernel: FAT names on vfat and exfat, and a
# power cut in the middle of dumps onto ext4, vfat and exfat virtio disks
# (the guest is reset by sysrq, without a sync; tools/vm-run boots it again
# for media_after_cut, which looks at what the disks kept).  Sourced by
# checks.sh.

MEDIAPULL=/usr/local/sbin/mediapull
MEDIA_FILES=24            # photos of the phone that the cut meets
MEDIA_SIZE=2097152        # 2 MiB each: more than one batch of copies
# The disks as tools/vm-run attaches them.
media_disks="ext4:/dev/vda vfat:/dev/vdb exfat:/dev/vdc"

media_setup() {  # the modules, once; the phones' place
  if [ ! -e /run/media/modules ]; then
    while read -r module; do
      insmod "$module" 2>/dev/null
    done </vm/media_modules
    mkdir -p /run/media/phones && : >/run/media/modules
  fi
}

mounted() { grep -q " $1 " /proc/mounts; }

media_mount() {  # fs device: mounts the disk on /media/FS
  mkdir -p "/media/$1"
  mounted "/media/$1" || mount -t "$1" "$2" "/media/$1"
}

media_format() {  # fs device
  case $1 in
    ext4) /sbin/mke2fs -q -t ext4 -F "$2" ;;
    vfat) /sbin/mkfs.fat "$2" >/dev/null ;;
    exfat) /usr/sbin/mkfs.exfat "$2" >/dev/null ;;
  esac
}

media_content() {  # name: the path of a photo's content, made from its name once
  local made="/run/media/content/$1" i=0
  if [ ! -f "$made" ]; then
    mkdir -p /run/media/content
    yes "$1" | head -c 65536 >/run/media/content/.block
    while [ $((i * 65536)) -lt "$MEDIA_SIZE" ]; do
      cat /run/media/content/.block
      i=$((i + 1))
    done | head -c "$MEDIA_SIZE" >"$made"
  fi
  echo "$made"
}

media_phone() {  # uuid: a phone of MEDIA_FILES photos, listed alone
  local dir="/run/media/phones/$1/DCIM/100APPLE" i name
  mkdir -p "$dir"
  i=0
  while [ "$i" -lt "$MEDIA_FILES" ]; do
    name=$(printf 'IMG_%04d.JPG' "$i")
    ln -f "$(media_content "$name")" "$dir/$name"
    i=$((i + 1))
  done
  echo "<MuxDevice: ID 1 ProdID 12a8 Serial '$1' Location 1d100000>" >/run/media/devices
}

media_uuid() { echo "lane0cut0$1"; }

media_whole() {  # dir: every photo under a full name there (no dot first) is whole
  local path
  for path in "$1"/*; do
    [ -e "$path" ] || continue
    cmp -s "$(media_content "${path##*/}")" "$path" || { echo "  $path is not whole"; return 1; }
  done
}

media_count() {  # dir pattern: how many names there match the shell pattern
  local n=0 path
  for path in "$1"/* "$1"/.[!.]*; do
    [ -e "$path" ] || continue
    # shellcheck disable=SC2254
    case ${path##*/} in $2) n=$((n + 1)) ;; esac
  done
  echo "$n"
}

media_listed() { find "$1" -mindepth 1 -maxdepth 1 | wc -l; }

media_empty() { find "$1" -maxdepth 1 -type f -size 0 | wc -l; }

media_temporaries() {  # location: copies under temporary names, wherever they lie
  find "$1/.gtkpod/musicdump" -name '.mediapull-*' -type f | wc -l
}

group_media_fat_names() {
  begin_group media_fat_names "names FAT refuses, on vfat and exfat"
  media_setup
  local uuid=lane0names dir=/run/media/phones/lane0names/DCIM/100APPLE name fs device options
  mkdir -p "$dir"
  for name in 'a:b.JPG' 'what?.JPG' 'star*.JPG' 'quote".JPG' 'lt<gt>.JPG' 'pipe|.JPG' \
    'back\slash.JPG' "$(printf 'bad\377.JPG')" 'ok.JPG' 'trailing.' \
    "$(printf 'caf\303\251.JPG')" 'space .JPG'; do
    printf '%s' "$name" >"$dir/$name"
  done
  echo "<MuxDevice: ID 1 ProdID 12a8 Serial '$uuid' Location 1d100000>" >/run/media/devices
  # vfat as mounted by default (names in ASCII alone) and with utf8.
  for disk in vfat::/dev/vdb vfat:utf8:/dev/vdb exfat::/dev/vdc; do
    fs=${disk%%:*} device=${disk##*:} options=${disk#*:}
    options=${options%%:*}
    local label=$fs${options:+_$options}
    if ! grep -qw "$fs" /proc/filesystems; then
      echo "  no $fs in this kernel"
      continue
    fi
    media_format "$fs" "$device"
    mkdir -p "/media/names" && mount -t "$fs" ${options:+-o "$options"} "$device" /media/names
    check "${label}_mounted" "no $fs on $device" mounted /media/names
    "$MEDIAPULL" -d /media/names >/run/media/names.out 2>&1
    local status=$? target=/media/names/.gtkpod/musicdump/DCIM
    check "${label}_status" "exit status $status: $(tail -n 3 /run/media/names.out | tr '\n' ' ')" \
      [ "$status" = 0 ]
    check "${label}_all_twelve" "$(media_listed "$target") of 12 copied" \
      [ "$(media_listed "$target")" = 12 ]
    # Each copy holds its source's name: all of them together, the sources'.
    check "${label}_contents" "the copies' contents differ from the sources'" \
      [ "$(cat "$target"/* | wc -c)" = "$(cat "$dir"/* | wc -c)" ]
    check "${label}_mapped" "no a_b.JPG among the copies" [ -f "$target/a_b.JPG" ]
    echo "  $label:" "$target"/*
    umount /media/names
  done
  end_group
}

# The cut: onto each disk a dump finishes ("done", a second dump there
# copies nothing new), then another dump is held while it copies, then the
# machine is reset.
group_media_power_cut() {
  begin_group media_power_cut "dumps held in the middle, then the power cut"
  media_setup
  local disk fs device uuid pid value held
  held=""
  for disk in $media_disks; do
    fs=${disk%%:*} device=${disk#*:}
    grep -qw "$fs" /proc/filesystems || { echo "  no $fs in this kernel"; continue; }
    media_format "$fs" "$device" && media_mount "$fs" "$device"
    check "${fs}_mounted" "no $fs on $device" mounted "/media/$fs"
    # A finished dump, then one that finds everything there already.
    mkdir -p /run/media/phones/lane0done/DCIM
    echo first >/run/media/phones/lane0done/DCIM/a.JPG
    echo "<MuxDevice: ID 1 ProdID 12a8 Serial 'lane0done' Location 1d100000>" >/run/media/devices
    "$MEDIAPULL" -d "/media/$fs/done" >/dev/null 2>&1
    mkdir -p "/media/$fs/done"
    "$MEDIAPULL" -d "/media/$fs/done" >/dev/null 2>&1
    "$MEDIAPULL" -d "/media/$fs/done" >/dev/null 2>&1
    check "${fs}_done" "the finished dump copied no a.JPG" [ -f "/media/$fs/done/.gtkpod/musicdump/DCIM/a.JPG" ]

    uuid=$(media_uuid "$fs")
    media_phone "$uuid"
    rm -f "/run/media/progress.$fs"
    "$MEDIAPULL" -d "/media/$fs" -p "/run/media/progress.$fs" >/dev/null 2>&1 &
    pid=$!
    # Held as soon as a first batch of copies is done, while the next is
    # being copied: the phone's server and the dump stopped at once (a
    # loop of shell builtins, so that no batch slips by).
    local tries=0 v=
    until read -r v <"/run/media/progress.$fs" 2>/dev/null && [ "${v:-0}" -ge 1 ] 2>/dev/null; do
      tries=$((tries + 1))
      [ "$tries" -lt 5000000 ] || break
    done
    for server in $(pgrep -f "bindfs.*$uuid"); do kill -STOP "$server"; done
    kill -STOP "$pid"
    value=$(head -n 1 "/run/media/progress.$fs")
    echo "  $fs: held at progress $value: $(media_count "/media/$fs/.gtkpod/musicdump/DCIM" 'IMG_*') named, $(media_temporaries "/media/$fs") temporary"
    check "${fs}_held_midway" "progress $value when held" [ "${value:-0}" -lt 100 ]
    held="$held $fs"
  done
  echo "$held" >/run/media/held
  end_group
  # shellcheck disable=SC2154  # counted by lib.sh
  echo "vm: power cut after $passed passed, $failed failed"
  echo b >/proc/sysrq-trigger
  sleep 10
}

group_media_after_cut() {
  begin_group media_after_cut "what the disks kept, and a second dump"
  media_setup
  local disk fs device uuid target status
  for disk in $media_disks; do
    fs=${disk%%:*} device=${disk#*:}
    grep -qw "$fs" /proc/filesystems || continue
    media_mount "$fs" "$device"
    check "${fs}_mounted" "no $fs on $device after the cut" mounted "/media/$fs"
    check "${fs}_done_kept" "the finished dump's copy or the script's file was lost" \
      [ -f "/media/$fs/done/.gtkpod/musicdump/DCIM/a.JPG" ] && \
      [ "$(wc -l <"/media/$fs/done/.gtkpod/podtool.log")" = 3 ]
    target="/media/$fs/.gtkpod/musicdump/DCIM"
    echo "  $fs after the cut: $(media_count "$target" 'IMG_*') named, $(media_empty "$target") empty, $(media_temporaries "/media/$fs") temporary"
    check "${fs}_named_whole" "a file under a full name is cut" media_whole "$target"
    uuid=$(media_uuid "$fs")
    media_phone "$uuid"
    local start
    start=$(now_ms)
    "$MEDIAPULL" -d "/media/$fs" >/run/media/again.out 2>&1
    status=$?
    timing "${fs}_second_dump" "$(seconds_since "$start")"
    check "${fs}_second_dump" "exit status $status: $(tail -n 3 /run/media/again.out | tr '\n' ' ')" [ "$status" = 0 ]
    check "${fs}_complete" "$(media_count "$target" 'IMG_*') of $MEDIA_FILES there" \
      [ "$(media_count "$target" 'IMG_*')" = "$MEDIA_FILES" ]
    check "${fs}_no_temporary" "temporaries left" [ "$(media_temporaries "/media/$fs")" = 0 ]
    check "${fs}_none_empty" "empty files left" [ "$(media_empty "$target")" = 0 ]
    check "${fs}_all_whole" "a copy is not whole" media_whole "$target"
    umount "/media/$fs"
  done
  end_group
}

# A dump of many small files onto vfat next to a flat cp of the same files,
# through the same kind of mount, onto the same file system (FAT searches a directory whole at every
# lookup, so both grow with the square of the count).  Not among "all": run
# it by name for the figures.
group_media_vfat_speed() {
  begin_group media_vfat_speed "a dump of many files onto vfat, next to a flat cp"
  media_setup
  local count uuid=lane0speed i folder start dump_s cp_s sync_s status
  for count in 10 1000 4000; do
    rm -rf "/run/media/phones/$uuid"
    i=0
    while [ "$i" -lt "$count" ]; do
      folder="/run/media/phones/$uuid/DCIM/$((100 + i / 1000))APPLE"
      [ $((i % 1000)) = 0 ] && mkdir -p "$folder"
      echo "photo $i" >"$folder/$(printf 'IMG_%04d.JPG' "$i")"
      i=$((i + 1))
    done
    echo "<MuxDevice: ID 1 ProdID 12a8 Serial '$uuid' Location 1d100000>" >/run/media/devices
    media_format vfat /dev/vdb
    mkdir -p /media/speed && mount -t vfat /dev/vdb /media/speed
    start=$(now_ms)
    "$MEDIAPULL" -d /media/speed >/dev/null 2>&1
    status=$?
    dump_s=$(seconds_since "$start")
    check "dump_$count" "exit status $status, $(media_listed /media/speed/.gtkpod/musicdump/DCIM) copied" \
      [ "$status" = 0 ] && [ "$(media_listed /media/speed/.gtkpod/musicdump/DCIM)" = "$count" ]
    umount /media/speed
    media_format vfat /dev/vdb
    mount -t vfat /dev/vdb /media/speed
    mkdir /media/speed/flat /run/media/phone
    # From the phone as the dump reads it: through its FUSE mount.
    /usr/bin/ifuse /run/media/phone -u "$uuid" -o allow_other
    start=$(now_ms)
    cp /run/media/phone/DCIM/*/* /media/speed/flat/
    cp_s=$(seconds_since "$start")
    /bin/fusermount3 -u /run/media/phone && rmdir /run/media/phone
    sync -f /media/speed
    sync_s=$(seconds_since "$start")
    umount /media/speed
    timing "dump_$count" "$dump_s"
    timing "flat_cp_$count" "$cp_s"
    timing "flat_cp_sync_$count" "$sync_s"
    echo "  $count files: dump $dump_s s, flat cp $cp_s s, with a sync after it $sync_s s"
  done
  end_group
}
