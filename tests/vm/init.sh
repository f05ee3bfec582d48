#!/bin/sh
# The first process of the lane's appliance: mounts, the PPP modules,
# syslog, the daemon started the way the appliance starts it, then the
# checks (all, or those named by vm.checks= on the kernel command line);
# powers off when they are done.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s 2>/dev/null
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mkdir -p /dev/pts /dev/shm /run/vm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
hostname -F /etc/hostname
ip link set lo up

read -r uptime _ </proc/uptime
echo "vm: init reached after $uptime s ($(uname -m), kernel $(uname -r))"
echo "$uptime" >/run/vm/init_uptime

for module in slhc ppp_generic ppp_async; do
  insmod "$(find /lib/modules/"$(uname -r)" -name "$module.ko")" ||
    echo "vm: insmod $module failed"
done
syslogd -O /var/log/messages
: >/var/log/notify.log

# The daemon, as the appliance's init starts it.
if [ -x /etc/init.d/dialbackd ]; then
  echo "/etc/init.d/dialbackd start" >/run/vm/daemon_started_by
  /etc/init.d/dialbackd start
else
  echo "/usr/local/sbin/dialbackd -d (no /etc/init.d/dialbackd installed)" >/run/vm/daemon_started_by
  /usr/local/sbin/dialbackd -d
fi

checks=$(sed -n 's/.*vm\.checks=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
/vm/checks.sh $checks
sync
poweroff -f
